#include "transfer_slot.hpp"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hadrel::llm {

TransferSlot::TransferSlot() : multi_(curl_multi_init()) {}

TransferSlot::~TransferSlot() {
  // The connections close through on_socket_closing, which needs this object.
  if (multi_) curl_multi_cleanup(multi_);
}

void TransferSlot::watch_sockets(CURL* easy) {
  // A connection keeps the closing callback of the transfer that opened it,
  // so both callbacks point at the slot, which outlives its connections.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &TransferSlot::on_socket_opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferSlot::on_socket_closing);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void TransferSlot::acknowledge_at_once() const {
  const int on = 1;
  for (curl_socket_t socket : sockets_) ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int TransferSlot::on_socket_opened(void* self, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<TransferSlot*>(self)->sockets_.push_back(socket);
  return CURL_SOCKOPT_OK;
}

int TransferSlot::on_socket_closing(void* self, curl_socket_t socket) {
  auto& sockets = static_cast<TransferSlot*>(self)->sockets_;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return ::close(socket);
}

}  // namespace hadrel::llm
