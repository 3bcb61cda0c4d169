// The line protocol of the stock channels plug-in: client text messages to commands, and the texts
// the server answers with. Pure logic; handle_channel_line() applies a command to a registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channel_registry.h"
#include "connection_channels.h"

namespace quenlo {

enum class LineCommand { SUBSCRIBE, UNSUBSCRIBE, PUBLISH, MALFORMED };

// Reasons of "error REASON".
inline constexpr std::string_view ERROR_BAD_NAME = "invalid channel name";
inline constexpr std::string_view ERROR_UNKNOWN_COMMAND = "unknown command";
inline constexpr std::string_view ERROR_TOO_MANY = "too many subscriptions";
inline constexpr std::string_view ERROR_BINARY = "binary messages are not accepted";

struct LineRequest {
    LineCommand command = LineCommand::MALFORMED;
    std::string_view name;   // not yet checked as a channel name
    std::string_view text;   // PUBLISH: everything after the space that follows the name
    std::string_view error;  // MALFORMED: the reason
};

// type: the message type the plug-in gets (below 128 text, from 128 on binary). The views point
// into `message`.
//   "subscribe NAME", "unsubscribe NAME": NAME is the whole rest after the first space.
//   "publish NAME TEXT": NAME up to the next space, TEXT all after it (may be empty or hold spaces);
//   "publish NAME" alone publishes an empty text.
LineRequest parse_channel_line(int type, std::string_view message);

std::string answer_subscribed(std::string_view name);
std::string answer_unsubscribed(std::string_view name);
std::string answer_error(std::string_view reason);

// Runs one client message of a connection; returns the answer to send now, if any. A subscription
// is answered through the connection's channels ("subscribed NAME" queued once it is live, before
// the channel's first message), a publish that succeeds not at all: the message itself comes back to
// a sender that is subscribed.
std::optional<std::string> handle_channel_line(ChannelRegistry& registry, ConnectionChannels& channels, int type,
                                               std::string_view message);

}  // namespace quenlo
