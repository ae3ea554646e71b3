// What a run's request message builds keep from one build to the next: each
// stored record's converted message, estimate and read path, matched by
// position and reused only while the record's converted fields and the keys
// of its conversion are equal to those it was converted with, so that a build
// gives the messages and statistics of converting afresh. Whatever depends on
// other messages (pairing, budget cuts, skill dedup, call names) is worked out
// again each build. Safe for concurrent use.
#pragma once

#include <memory>

namespace hadrel::agent_core {

namespace request_messages_detail {
struct MemoRecords;
}

class RequestMessageMemo {
 public:
  RequestMessageMemo();
  ~RequestMessageMemo();
  RequestMessageMemo(const RequestMessageMemo&) = delete;
  RequestMessageMemo& operator=(const RequestMessageMemo&) = delete;

  // The kept conversions; for the request message build.
  request_messages_detail::MemoRecords& records() { return *records_; }

 private:
  std::unique_ptr<request_messages_detail::MemoRecords> records_;
};

}  // namespace hadrel::agent_core
