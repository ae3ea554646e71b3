// One stored message as the shell sees it: the record with its tool calls,
// attachments and run hints as their stored JSON documents. Pure; thread-safe.
#pragma once

#include <device_agent/result_forms.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::app {

device_agent::RpcMessageView message_view(repos::MessageRecord message);

}  // namespace hadrel::app
