// kzmem32-receive share:NAME: the buffers of a kzmem32-acquire --share run
// taken from its segment, checked in place and freed back to it.
#ifndef KZMEM32_TOOLS_RECEIVE_SHARE_INPUT_H
#define KZMEM32_TOOLS_RECEIVE_SHARE_INPUT_H

#include <string_view>

#include "receive_options.h"

namespace kz::receive {

inline constexpr std::string_view kSharePrefix = "share:";

// The whole run, with the stream's summary and exit status.
int runShare(const ReceiveOptions &options);

}  // namespace kz::receive

#endif  // KZMEM32_TOOLS_RECEIVE_SHARE_INPUT_H
