// Parsing and answering the channels line protocol.
#include "channel_protocol.h"

namespace quenlo {

namespace {

// Message types from this value upward are binary; everything below it is text.
constexpr int BINARY_TYPES = 128;

// The argument after `command` and one space, when `message` starts with them.
std::optional<std::string_view> argument_of(std::string_view message, std::string_view command) {
    if (message.size() < command.size() || message.substr(0, command.size()) != command) {
        return std::nullopt;
    }
    // The prefix matched, so the rest is either empty, a space plus the argument, or more letters
    // of a longer word.
    const std::string_view rest = message.substr(command.size());
    if (rest.empty()) {
        return rest;  // the command alone: its name is missing, which is a bad name
    }
    if (rest.front() != ' ') {
        return std::nullopt;  // "subscribers x" is another word, not "subscribe"
    }
    return rest.substr(1);
}

// command keeps its default, MALFORMED, and only the reason is set, so name and text stay empty.
LineRequest malformed(std::string_view reason) {
    LineRequest request;
    request.error = reason;
    return request;
}

}  // namespace

LineRequest parse_channel_line(int type, std::string_view message) {
    // Binary messages are refused before their content is looked at.
    if (type >= BINARY_TYPES) {
        return malformed(ERROR_BINARY);
    }
    LineRequest request;
    if (auto name = argument_of(message, "subscribe")) {
        request.command = LineCommand::SUBSCRIBE;
        request.name = *name;
    } else if (auto name = argument_of(message, "unsubscribe")) {
        request.command = LineCommand::UNSUBSCRIBE;
        request.name = *name;
    } else if (auto rest = argument_of(message, "publish")) {
        request.command = LineCommand::PUBLISH;
        // For "publish news hello world", space is 4, so name is "news" and text is "hello world".
        // For "publish news", find gives npos, substr takes the whole rest as the name and text
        // stays empty.
        const std::size_t space = rest->find(' ');
        request.name = rest->substr(0, space);
        if (space != std::string_view::npos) {
            request.text = rest->substr(space + 1);
        }
    } else {
        return malformed(ERROR_UNKNOWN_COMMAND);
    }
    // Checked once for every command after parsing. "subscribe" alone gives an empty name, and
    // "publish  news" with two spaces does too; both end as a bad name.
    if (!valid_channel_name(request.name)) {
        return malformed(ERROR_BAD_NAME);
    }
    return request;
}

std::string answer_subscribed(std::string_view name) { return std::string("subscribed ").append(name); }

std::string answer_unsubscribed(std::string_view name) { return std::string("unsubscribed ").append(name); }

std::string answer_error(std::string_view reason) { return std::string("error ").append(reason); }

std::optional<std::string> handle_channel_line(ChannelRegistry& registry, ConnectionChannels& channels, int type,
                                               std::string_view message) {
    const LineRequest request = parse_channel_line(type, message);
    switch (request.command) {
        case LineCommand::MALFORMED:
            return answer_error(request.error);
        case LineCommand::SUBSCRIBE:
            // The "subscribed NAME" answer is handed to the connection's channels, not returned
            // here. For LIVE, PENDING and UNAVAILABLE nothing is sent now.
            switch (channels.subscribe(request.name, Envelope::ANNOUNCED, answer_subscribed(request.name))) {
                case SubscribeResult::LIVE:
                case SubscribeResult::PENDING:
                case SubscribeResult::UNAVAILABLE:
                    return std::nullopt;
                case SubscribeResult::INVALID_NAME:
                    return answer_error(ERROR_BAD_NAME);
                case SubscribeResult::TOO_MANY:
                    return answer_error(ERROR_TOO_MANY);
            }
            break;
        case LineCommand::UNSUBSCRIBE:
            // The answer goes out whether or not the channel was held.
            channels.unsubscribe(request.name);
            return answer_unsubscribed(request.name);
        case LineCommand::PUBLISH: {
            const PublishResult result = registry.publish(request.name, ChannelMessageType::TEXT, request.text);
            // A successful publish gets no reply; a subscribed sender receives the message itself
            // instead.
            if (result == PublishResult::OK) {
                return std::nullopt;
            }
            return answer_error(publish_result_text(result));
        }
    }
    // Reached through the break above for a subscribe result this switch does not list, or for a
    // command value outside the enum.
    return answer_error(ERROR_UNKNOWN_COMMAND);
}

}  // namespace quenlo
