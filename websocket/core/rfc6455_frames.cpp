// RFC 6455 frame parser and encoder; the message buffer of an RFC 6455 connection lives here.
#include "rfc6455_frames.h"

#include "message_inflater.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quenlo {

namespace {

// After a large message the buffer is let go, so an idle connection does not keep it.
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;
// This is the smallest allocation of the message buffer, so the first few small fragments do not
// each cause a realloc.
constexpr std::size_t FIRST_CAPACITY = 4096;

// Opcodes 8 to 15 are control frames.
bool is_control(unsigned char opcode) { return (opcode & 0x8) != 0; }

// EMPTY gives Events::message a non-null pointer for a zero-length message.
const char EMPTY[1] = {0};

}  // namespace

// Accepts 1000-1003, 1007-1014 and 3000-4999. It refuses 1004-1006 and 1015, everything below
// 1000, 1016-2999 and everything above 4999. finish_control uses it to judge the codes peers send.
bool close_code_sendable(std::uint32_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// phase is where data[0] falls in the 4-byte key, carried from one read to the next. The rotated
// 8-byte mask is built from key bytes in memory order, so the word XOR gives the same result as
// the byte loop on any endianness.
void unmask(char* data, std::size_t size, const unsigned char key[4], std::size_t phase) {
    std::size_t i = 0;
    // Byte by byte up to an 8-byte boundary of the buffer, then whole words with the key rotated to
    // the phase there, then the tail.
    while (i < size && (reinterpret_cast<std::uintptr_t>(data + i) & 7) != 0) {
        data[i] ^= static_cast<char>(key[(phase + i) & 3]);
        ++i;
    }
    if (size - i >= 8) {
        unsigned char rotated[8];
        for (std::size_t k = 0; k < 8; ++k) {
            rotated[k] = key[(phase + i + k) & 3];
        }
        std::uint64_t mask;
        std::memcpy(&mask, rotated, sizeof mask);
        for (; size - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            word ^= mask;
            std::memcpy(data + i, &word, sizeof word);
        }
    }
    for (; i < size; ++i) {
        data[i] ^= static_cast<char>(key[(phase + i) & 3]);
    }
}

// FIN is always set, and out must have room for 10 bytes. For example, a length of 300 gives 126,
// 0x01, 0x2C and a return value of 4, while 70000 uses the 8-byte big-endian form.
std::size_t encode_frame_head(unsigned char opcode, std::uint64_t length, unsigned char* out, bool rsv1) {
    out[0] = static_cast<unsigned char>(0x80 | (rsv1 ? 0x40 : 0) | opcode);
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    }
    return 10;
}

// Code 0 sends a close frame with no body. Any other code is sent as two big-endian bytes without
// a reason.
std::size_t encode_close_frame(std::uint16_t code, unsigned char* out) {
    if (code == 0) {
        return encode_frame_head(OPCODE_CLOSE, 0, out);
    }
    const std::size_t head = encode_frame_head(OPCODE_CLOSE, 2, out);
    out[head] = static_cast<unsigned char>(code >> 8);
    out[head + 1] = static_cast<unsigned char>(code);
    return head + 2;
}

Rfc6455Parser::Rfc6455Parser(std::uint64_t max_message) : max_message_(max_message) {}

Rfc6455Parser::~Rfc6455Parser() { std::free(message_); }

// This frees the buffer entirely, so the next store() starts again from FIRST_CAPACITY.
void Rfc6455Parser::release_message() {
    std::free(message_);
    message_ = nullptr;
    capacity_ = 0;
    message_size_ = 0;
    if (compressed_) {
        // A compressed message left unfinished: its inflate stream goes back at once.
        compressed_ = false;
        inflater_->abandon();
    }
}

// Once end_ is set, feed() stops consuming, and nothing of the current message is delivered.
void Rfc6455Parser::fail(std::uint16_t code) {
    end_ = End::PROTOCOL_ERROR;
    close_code_ = code;
    // Nothing of the bad message is delivered, so its bytes are of no further use.
    release_message();
}

// The checks that the first two bytes decide: the earliest point a bad frame can be refused.
bool Rfc6455Parser::check_first_bytes() {
    fin_ = (head_[0] & 0x80) != 0;
    opcode_ = head_[0] & 0x0F;
    const unsigned char short_length = head_[1] & 0x7F;
    // RSV1 marks a compressed message, on its first frame only, once compression was agreed; no
    // other RSV bit has a meaning here.
    const unsigned char rsv = head_[0] & 0x70;
    // Only RSV1 alone is allowed, and only when an inflater exists and the frame is text or
    // binary. It is not refused on continuation frames, but feed() only reads it from a first
    // frame.
    if (rsv != 0 && !(rsv == 0x40 && inflater_ != nullptr && (opcode_ == OPCODE_TEXT || opcode_ == OPCODE_BINARY))) {
        fail(CLOSE_PROTOCOL_ERROR);
        return false;
    }
    if (is_control(opcode_)) {
        if (opcode_ != OPCODE_CLOSE && opcode_ != OPCODE_PING && opcode_ != OPCODE_PONG) {
            fail(CLOSE_PROTOCOL_ERROR);
            return false;
        }
        // Control frames may not be fragmented and carry at most MAX_CONTROL_PAYLOAD bytes. That
        // is what lets their payload fit in control_.
        if (!fin_ || short_length > MAX_CONTROL_PAYLOAD) {
            fail(CLOSE_PROTOCOL_ERROR);
            return false;
        }
    } else if (opcode_ == OPCODE_CONTINUATION) {
        // A continuation frame needs an unfinished message, and a new text or binary frame needs
        // none. Both checks rely on in_message_, which finish_data maintains.
        if (!in_message_) {
            fail(CLOSE_PROTOCOL_ERROR);
            return false;
        }
    } else if (opcode_ == OPCODE_TEXT || opcode_ == OPCODE_BINARY) {
        if (in_message_) {
            fail(CLOSE_PROTOCOL_ERROR);
            return false;
        }
    } else {
        fail(CLOSE_PROTOCOL_ERROR);
        return false;
    }
    // Every frame from a client must be masked. An unmasked frame is refused before its length is
    // read.
    if ((head_[1] & 0x80) == 0) {
        fail(CLOSE_PROTOCOL_ERROR);  // every client frame is masked
        return false;
    }
    return true;
}

// The length, once all its bytes are in: shortest form, top bit clear, and within the message bound
// before a single payload byte is kept.
bool Rfc6455Parser::check_length() {
    const unsigned char short_length = head_[1] & 0x7F;
    std::uint64_t length = short_length;
    if (short_length == 126) {
        length = (static_cast<std::uint64_t>(head_[2]) << 8) | head_[3];
        // Lengths must use the shortest form. The 16-bit form must be at least 126, and the 64-bit
        // form must exceed 0xFFFF with its top bit clear.
        if (length < 126) {
            fail(CLOSE_PROTOCOL_ERROR);
            return false;
        }
    } else if (short_length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | head_[2 + i];
        }
        if ((length >> 63) != 0 || length <= 0xFFFF) {
            fail(CLOSE_PROTOCOL_ERROR);
            return false;
        }
    }
    // The bound covers all data frames of the message so far, with min keeping the subtraction
    // from wrapping. For example, with a bound of 1000 and 900 bytes already received, a 150-byte
    // frame fails with CLOSE_TOO_BIG. For compressed messages this counts compressed bytes.
    if (!is_control(opcode_) && length > max_message_ - std::min<std::uint64_t>(wire_size_, max_message_)) {
        fail(CLOSE_TOO_BIG);
        return false;
    }
    length_ = length;
    if (!is_control(opcode_)) {
        wire_size_ += length;
    }
    return true;
}

bool Rfc6455Parser::append(const char* data, std::size_t size) {
    if (!store(data, size)) {
        fail(CLOSE_INTERNAL_ERROR);
        return false;
    }
    return true;
}

// This only grows and copies, without any protocol check. The inflater's sink also uses it, so a
// failure here ends up as CLOSE_INTERNAL_ERROR either way.
bool Rfc6455Parser::store(const char* data, std::size_t size) {
    const std::size_t needed = message_size_ + size;
    if (needed > capacity_) {
        // Doubling keeps a message of many tiny fragments linear; the bound caps the step.
        std::size_t capacity = std::max({needed, capacity_ * 2, FIRST_CAPACITY});
        // For example, with 4096 bytes held and 5000 needed, capacity becomes 8192. A max_message_
        // of 6000 cuts that to 6000, but never below what is needed.
        capacity = std::max(needed, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, max_message_)));
        char* bigger = static_cast<char*>(std::realloc(message_, capacity));
        if (bigger == nullptr) {
            return false;
        }
        message_ = bigger;
        capacity_ = capacity;
    }
    if (size != 0) {
        std::memcpy(message_ + message_size_, data, size);
    }
    message_size_ = needed;
    return true;
}

// Hands a compressed message's payload to the inflater (with `last`, its end), which feeds the
// inflated bytes to the UTF-8 check and the message buffer.
bool Rfc6455Parser::inflate(const char* data, std::size_t size, bool last) {
    // The sink checks each inflated piece as text before storing it. Its code records which check
    // failed, so REFUSED can close with the right code.
    struct Into final : MessageInflater::Sink {
        explicit Into(Rfc6455Parser& parser) : parser(parser) {}
        bool write(const char* bytes, std::size_t count) override {
            if (parser.message_type_ == MESSAGE_TYPE_TEXT && !parser.text_check_.feed(bytes, count)) {
                code = CLOSE_INVALID_DATA;
                return false;
            }
            if (!parser.store(bytes, count)) {
                code = CLOSE_INTERNAL_ERROR;
                return false;
            }
            return true;
        }
        Rfc6455Parser& parser;
        std::uint16_t code = CLOSE_INTERNAL_ERROR;
    } into(*this);
    // With last set, the inflater finishes the message, and the data argument is not passed on.
    const MessageInflater::Result result =
        last ? inflater_->finish(max_message_, into) : inflater_->feed(data, size, max_message_, into);
    switch (result) {
    case MessageInflater::Result::OK:
        return true;
    case MessageInflater::Result::TOO_BIG:
        fail(CLOSE_TOO_BIG);
        break;
    case MessageInflater::Result::INVALID_DATA:
        fail(CLOSE_INVALID_DATA);
        break;
    case MessageInflater::Result::NO_MEMORY:
        fail(CLOSE_INTERNAL_ERROR);
        break;
    case MessageInflater::Result::REFUSED:
        fail(into.code);
        break;
    }
    return false;
}

void Rfc6455Parser::finish_data(Events& events, const char* data, std::size_t size) {
    // A non-final fragment only marks the message as open. Its bytes are already in the buffer or
    // in the inflater.
    if (!fin_) {
        in_message_ = true;
        return;
    }
    if (compressed_) {
        if (!inflate(nullptr, 0, true)) {
            return;
        }
        compressed_ = false;
        // A compressed message is always delivered from the buffer the sink filled.
        data = message_size_ != 0 ? message_ : EMPTY;
        size = message_size_;
    }
    if (message_type_ == MESSAGE_TYPE_TEXT && !text_check_.complete()) {
        fail(CLOSE_INVALID_DATA);  // the text ends inside a sequence
        return;
    }
    // The state is reset before the callback, so the message handler sees the parser ready for a
    // new message.
    in_message_ = false;
    text_check_.reset();
    message_size_ = 0;
    wire_size_ = 0;
    events.message(message_type_, data, size);
    // This runs after the callback, because data may point into message_. A buffer grown beyond
    // KEPT_CAPACITY is freed rather than kept for an idle connection.
    if (capacity_ > KEPT_CAPACITY) {
        release_message();
    }
}

void Rfc6455Parser::finish_control(Events& events) {
    if (opcode_ == OPCODE_PING) {
        // The pong echoes the ping payload. check_first_bytes limits that payload, so head and
        // payload fit in MAX_CONTROL_FRAME.
        char pong[MAX_CONTROL_FRAME];
        const std::size_t head = encode_frame_head(OPCODE_PONG, control_size_, reinterpret_cast<unsigned char*>(pong));
        std::memcpy(pong + head, control_, control_size_);
        events.reply(pong, head + control_size_);
    } else if (opcode_ == OPCODE_CLOSE) {
        // An empty close body means there is no code. A single byte cannot hold a code. Otherwise
        // the first two bytes are the code and the rest is a UTF-8 reason.
        if (control_size_ == 0) {
            end_ = End::PEER_CLOSE;
            close_code_ = 0;
        } else if (control_size_ == 1) {
            fail(CLOSE_PROTOCOL_ERROR);
        } else {
            const std::uint16_t code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                                                  static_cast<unsigned char>(control_[1]));
            if (!close_code_sendable(code)) {
                fail(CLOSE_PROTOCOL_ERROR);
            } else if (!is_valid_utf8(control_ + 2, control_size_ - 2)) {
                fail(CLOSE_INVALID_DATA);
            } else {
                end_ = End::PEER_CLOSE;
                close_code_ = code;
                // The reason stays in control_ after the code. Only its size is recorded here.
                reason_size_ = control_size_ - 2;
            }
        }
        if (end_ == End::PEER_CLOSE) {
            release_message();
        }
    }
    // An unsolicited pong needs no answer.
    control_size_ = 0;
}

// Unmasks in place, which is why data is not const, and returns how many bytes were consumed. Once
// end_ is set, the bytes after the current position are left unread.
std::size_t Rfc6455Parser::feed(char* data, std::size_t size, Events& events) {
    std::size_t position = 0;
    while (position < size && end_ == End::NONE) {
        if (!in_payload_) {
            if (head_size_ < 2) {
                // The first two bytes are collected on their own, because they decide how long the
                // rest of the head is.
                const std::size_t n = std::min<std::size_t>(2 - head_size_, size - position);
                std::memcpy(head_ + head_size_, data + position, n);
                head_size_ += n;
                position += n;
                if (head_size_ < 2 || !check_first_bytes()) {
                    continue;
                }
            }
            const unsigned char short_length = head_[1] & 0x7F;
            const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
            // The head is the first two bytes, then 0, 2 or 8 length bytes, then the 4-byte mask
            // key. For example, a short length of 126 gives an 8-byte head.
            const std::size_t head_size = 2 + length_bytes + 4;
            const std::size_t n = std::min(head_size - head_size_, size - position);
            std::memcpy(head_ + head_size_, data + position, n);
            head_size_ += n;
            position += n;
            // The length is checked as soon as its bytes are in, before the mask key arrives.
            if (!length_known_ && head_size_ >= 2 + length_bytes) {
                if (!check_length()) {
                    continue;
                }
                length_known_ = true;
            }
            if (head_size_ < head_size) {
                continue;
            }
            std::memcpy(key_, head_ + 2 + length_bytes, 4);
            head_size_ = 0;
            length_known_ = false;
            in_payload_ = true;
            remaining_ = length_;
            phase_ = 0;
            if (opcode_ == OPCODE_TEXT || opcode_ == OPCODE_BINARY) {
                message_type_ = opcode_ == OPCODE_TEXT ? MESSAGE_TYPE_TEXT : MESSAGE_TYPE_BINARY;
                // Only a first frame sets the type and compression flag. Continuation frames keep
                // those of the message they extend.
                compressed_ = (head_[0] & 0x40) != 0;
            }
            // A zero-length frame has no payload to wait for, so it is finished here.
            if (remaining_ != 0) {
                continue;
            }
            in_payload_ = false;
            if (is_control(opcode_)) {
                finish_control(events);
            } else {
                finish_data(events, message_size_ != 0 ? message_ : EMPTY, message_size_);
            }
            continue;
        }

        const std::size_t available = size - position;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available));
        char* piece = data + position;
        unmask(piece, n, key_, phase_);
        // The phase advances by the bytes unmasked, so a frame split across reads continues at the
        // right key byte.
        phase_ = (phase_ + n) & 3;
        position += n;
        remaining_ -= n;
        if (is_control(opcode_)) {
            // check_first_bytes capped control payloads, so control_ cannot overflow even across
            // reads.
            std::memcpy(control_ + control_size_, piece, n);
            control_size_ += n;
            if (remaining_ == 0) {
                in_payload_ = false;
                finish_control(events);
            }
            continue;
        }
        if (compressed_) {
            if (inflate(piece, n, false) && remaining_ == 0) {
                in_payload_ = false;
                finish_data(events, nullptr, 0);
            }
            continue;
        }
        // Text is checked as it arrives, so bad bytes end the connection before the message does.
        if (message_type_ == MESSAGE_TYPE_TEXT && !text_check_.feed(piece, n)) {
            fail(CLOSE_INVALID_DATA);
            continue;
        }
        // n == length_ means the whole frame payload arrived in this call, so it can be handed
        // over straight from the read buffer.
        if (remaining_ == 0 && fin_ && !in_message_ && n == length_) {
            // A whole unfragmented message within this read: delivered from the read, no copy.
            in_payload_ = false;
            finish_data(events, piece, n);
            continue;
        }
        if (!append(piece, n)) {
            continue;
        }
        if (remaining_ == 0) {
            in_payload_ = false;
            finish_data(events, message_, message_size_);
        }
    }
    return position;
}

}  // namespace quenlo
