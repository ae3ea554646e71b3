// One transfer engine of the HTTP client: a libcurl multi handle, the
// connections its transfers left open, and the sockets of those connections.
// Used by one transfer at a time (REQUIRES: external synchronization); the
// connection pool hands slots from call to call.
#pragma once

#include <vector>

#include <curl/curl.h>

namespace hadrel::llm {

class TransferSlot {
 public:
  TransferSlot();
  // Closes every connection the slot keeps.
  ~TransferSlot();
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;

  CURLM* multi() const noexcept { return multi_; }

  // Makes the sockets that `easy` opens known to the slot until they close.
  void watch_sockets(CURL* easy);

  // A kept-alive connection that sent its request right after reading the
  // previous answer holds back its acknowledgements (delayed ACK), and a
  // server that holds back small writes until they are acknowledged (Nagle)
  // then stalls up to 40 ms per answer. Asked before each wait for an answer,
  // as the kernel drops the wish whenever we send.
  void acknowledge_at_once() const;

  std::size_t open_sockets() const noexcept { return sockets_.size(); }

 private:
  static int on_socket_opened(void* self, curl_socket_t socket, curlsocktype purpose);
  static int on_socket_closing(void* self, curl_socket_t socket);

  CURLM* multi_ = nullptr;
  std::vector<curl_socket_t> sockets_;
};

}  // namespace hadrel::llm
