// What the connection loop asks of a wire protocol (draft 75, draft 76, RFC 6455), so that one loop
// reads, delivers and ends connections of all three without knowing any frame layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame_encoding.h"
#include "frame_parser.h"
#include "rfc6455_frames.h"

namespace quenlo {

enum class Wire { DRAFT75, DRAFT76, RFC6455 };

// Why a connection ends, in terms that no wire format owns.
enum class EndCause {
    PEER_CLOSED,   // the client's closing frame arrived
    PEER_FAULT,    // the client broke the protocol, sent bad data or too big a message
    INPUT_ENDED,   // end of input or a read error
    SERVER_CLOSE,  // the plug-in called close_connection
    GOING_AWAY,    // the server is stopping
    SEND_OVERFLOW, // the client left more unsent bytes than the connection's send limit
    PEER_SILENT,   // the client answered no Ping within the interval
};

// Codes that never go on the wire but name how an RFC 6455 connection ended in reports: a Close
// without a code, and no Close at all.
constexpr std::uint16_t CLOSE_NO_STATUS = 1005;
constexpr std::uint16_t CLOSE_ABNORMAL = 1006;

// Room for any closing frame a protocol sends.
constexpr std::size_t MAX_CLOSING_FRAME = 4;

struct ClosingFrame {
    unsigned char bytes[MAX_CLOSING_FRAME] = {};
    std::size_t size = 0;  // 0: nothing is sent for this cause
    bool final = false;    // nothing may be sent after it
};

class WireProtocol {
public:
    // Receives what parsing finds.
    class Events {
    public:
        virtual ~Events() = default;
        // One whole message for the plug-in; data lives only during the call.
        virtual void message(int type, const char* data, std::size_t size) = 0;
        // A frame the protocol answers with by itself (a pong).
        virtual void reply(const char* frame, std::size_t size) = 0;
    };

    virtual ~WireProtocol() = default;
    // Bytes the loop reads at most at once.
    virtual std::size_t read_size() const = 0;
    // Parses one read; may change the bytes in place.
    virtual void feed(char* data, std::size_t size, Events& events) = 0;
    // Whether the stream has ended within what was fed, and why (PEER_CLOSED or PEER_FAULT).
    virtual bool stopped() const = 0;
    virtual EndCause stop_cause() const = 0;
    // The frame around a plug-in's message; thread-safe, as plug-in threads send.
    virtual FramePlan plan_message(int type, const char* data, std::size_t size) const = 0;
    // What the server sends when the connection ends for this cause.
    virtual ClosingFrame closing_frame(EndCause cause) const = 0;
    // Whether, having sent its own closing frame, the server waits (briefly) for the client's.
    virtual bool awaits_peer_closing() const = 0;
    // How a connection that ended for this cause is reported: its close code (the client's, when the
    // client closed; CLOSE_NO_STATUS, CLOSE_ABNORMAL where there was none), 0 on the drafts, which
    // have no codes; and the reason text of the client's Close.
    virtual std::uint16_t end_code(EndCause cause) const = 0;
    virtual std::string_view peer_reason() const { return {}; }
};

// Drafts 75 and 76: 0x00-0x7F text frames ended by 0xFF, length-prefixed frames, 0xFF 0x00.
class DraftProtocol final : public WireProtocol {
public:
    explicit DraftProtocol(bool draft76, std::uint64_t max_length = MAX_FRAME_LENGTH)
        : draft76_(draft76), parser_(draft76, max_length) {}
    std::size_t read_size() const override { return READ_SIZE; }
    void feed(char* data, std::size_t size, Events& events) override;
    bool stopped() const override { return parser_.state() == STOPPED; }
    EndCause stop_cause() const override;
    FramePlan plan_message(int type, const char* data, std::size_t size) const override;
    ClosingFrame closing_frame(EndCause cause) const override;
    bool awaits_peer_closing() const override { return false; }
    std::uint16_t end_code(EndCause) const override { return 0; }

private:
    bool draft76_;
    FrameParser parser_;
};

// RFC 6455: client frames masked, text checked as UTF-8, Close frames with codes.
class Rfc6455Protocol final : public WireProtocol {
public:
    // Reads larger than the drafts' keep whole messages of a few KiB in one read, delivered
    // without a copy.
    static constexpr std::size_t READ_SIZE_RFC6455 = 16384;

    explicit Rfc6455Protocol(std::uint64_t max_message = RFC6455_MAX_MESSAGE) : parser_(max_message) {}
    std::size_t read_size() const override { return READ_SIZE_RFC6455; }
    void feed(char* data, std::size_t size, Events& events) override;
    bool stopped() const override { return parser_.end() != Rfc6455Parser::End::NONE; }
    EndCause stop_cause() const override;
    // Type below 128: a text frame, sent only when the text is valid UTF-8; 128 and above: binary.
    FramePlan plan_message(int type, const char* data, std::size_t size) const override;
    ClosingFrame closing_frame(EndCause cause) const override;
    bool awaits_peer_closing() const override { return true; }
    std::uint16_t end_code(EndCause cause) const override;
    std::string_view peer_reason() const override { return parser_.close_reason(); }

    const Rfc6455Parser& parser() const { return parser_; }
    // Compressed messages (RSV1) are inflated from now on; before the first byte is fed.
    void enable_compression(MessageInflater* inflater) { parser_.enable_compression(inflater); }

private:
    Rfc6455Parser parser_;
};

}  // namespace quenlo
