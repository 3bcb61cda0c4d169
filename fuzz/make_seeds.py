#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets that read their input through FuzzedDataProvider.

Such a target takes numbers from the end of its input and strings from the front, so a meaningful seed
(a real frame, real handshake keys) has to be laid out the same way; this encoder does that. Run it
from anywhere; it rewrites the named seed files in fuzz/corpus/<target>/ and leaves other files alone.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


class Seed:
    """Lays out values in the order a target consumes them."""

    def __init__(self):
        self.front = b""
        self.back = b""  # integral bytes in the order they are consumed

    def integral(self, value, low, high):
        span = high - low
        count = (span.bit_length() + 7) // 8
        offset = value - low
        assert 0 <= offset <= span
        # The first byte consumed (the input's last) is the most significant.
        self.back += bytes((offset >> (8 * (count - 1 - k))) & 0xFF for k in range(count))
        return self

    def boolean(self, value):
        return self.integral(1 if value else 0, 0, 255)

    def string(self, text, max_length):
        assert len(text) <= max_length
        self.front += text.replace(b"\\", b"\\\\")
        if len(text) < max_length:
            self.front += b"\\ "  # a backslash before another character ends the string
        return self

    def data(self, raw):
        self.front += raw
        return self

    def build(self, remaining=b""):
        return self.front + remaining + self.back[::-1]


def write(target, name, content):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(content)


def stream_seed(flag, limit, reads, stream, max_read):
    """A stream parser target's input: its own first flag, then what consume_stream_input (fuzz_stream.h)
    takes: the bound (None: the real one), the sizes of the first reads, and the stream."""
    s = Seed().boolean(flag).boolean(limit is not None)
    if limit is not None:
        s.integral(limit, 0, 300)
    s.integral(len(reads), 0, 64)
    for size in reads:
        s.integral(size, 0, max_read)
    return s.build(stream)


def frame_parser_seeds():
    def seed(draft76, limit, reads, stream):
        return stream_seed(draft76, limit, reads, stream, 4096)

    t = "websocket_frame_parser"
    write(t, "text_then_close_split", seed(True, None, [3, 1, 2], b"\x00hello\xff\xff\x00"))
    write(t, "two_frames_one_read", seed(True, None, [], b"\x00a\xff\x00bc\xff"))
    write(t, "sized_frame_skipped", seed(True, None, [2, 2], b"\x80\x05abcde\x00after\xff"))
    write(t, "length_prefix_too_long", seed(True, None, [1], b"\x80\xff\xff\xff\xff\x7f"))
    write(t, "unterminated_text_over_limit", seed(True, 10, [4, 4, 4], b"\x00" + b"x" * 20))
    write(t, "draft75_empty_ff_frame", seed(False, None, [1, 1], b"\xff\x00\x00text\xff"))
    write(t, "long_text_across_reads", seed(True, None, [4096, 4096], b"\x00" + b"y" * 9000 + b"\xff"))


def rfc6455_frame(first, payload, key=b"\x37\xfa\x21\x3d"):
    n = len(payload)
    if n < 126:
        head = bytes([first, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([first, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def rfc6455_parser_seeds():
    def seed(utf8_only, limit, reads, stream):
        return stream_seed(utf8_only, limit, reads, stream, 16384)

    def frame(first, payload, key=b"\x37\xfa\x21\x3d", length_form=None):
        n = len(payload)
        mask = 0x80 if key else 0
        if n < 126 and length_form is None:
            head = bytes([first, mask | n])
        elif n <= 0xFFFF and length_form != 8:
            head = bytes([first, mask | 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([first, mask | 127]) + n.to_bytes(8, "big")
        if not key:
            return head + payload
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    t = "websocket_rfc6455_parser"
    kappa = "κόσμε 😀".encode()
    write(t, "text_binary_close", seed(False, None, [3, 5], frame(0x81, b"hello") + frame(0x82, b"\x00\xff") +
          frame(0x88, b"\x03\xe8bye")))
    write(t, "fragments_ping_between", seed(False, None, [7, 1, 9], frame(0x01, kappa[:5]) + frame(0x89, b"ping") +
          frame(0x80, kappa[5:])))
    write(t, "lengths_125_126_and_64_bit_head", seed(False, None, [200, 100], frame(0x82, b"a" * 125) +
          frame(0x82, b"b" * 126) + bytes([0x82, 0xFF]) + (65536).to_bytes(8, "big") + b"\x01\x02\x03\x04xyz"))
    write(t, "unmasked", seed(False, None, [], frame(0x81, b"x", key=b"")))
    write(t, "over_small_bound", seed(False, 10, [2, 2], frame(0x02, b"abcdef") + frame(0x80, b"ghijkl")))
    write(t, "invalid_utf8_mid_frame", seed(False, None, [9], frame(0x81, b"ab\xed\xa0\x80cd")))
    write(t, "close_bad_code", seed(False, None, [1, 1, 1], frame(0x88, b"\x03\xed")))
    write(t, "non_minimal_length", seed(False, None, [], frame(0x82, b"short", length_form=2)))
    write(t, "utf8_mixed", seed(True, None, [1, 2, 3], kappa + b"\xf4\x8f\xbf\xbf\xe0\xa0\x80"))
    write(t, "utf8_overlong_and_surrogate", seed(True, None, [1], b"ok\xc0\xaf\xed\xbf\xbf"))


def inflating_parser_seeds():
    import zlib

    # same shape as fuzz/make_seeds.py (built, below): each writes one of the target's two input layouts; they
    # share only the leading fields.
    def raw(takeover, limit, reads, stream):
        s = Seed().boolean(False).boolean(takeover).boolean(limit is not None)
        if limit is not None:
            s.integral(limit, 0, 5000)
        s.integral(len(reads), 0, 64)
        for size in reads:
            s.integral(size, 0, 16384)
        return s.build(stream)

    def built(takeover, limit, reads, window, level, mem_level, threshold, messages):
        s = Seed().boolean(True).boolean(takeover).boolean(limit is not None)
        if limit is not None:
            s.integral(limit, 0, 5000)
        s.integral(len(reads), 0, 64)
        for size in reads:
            s.integral(size, 0, 16384)
        s.integral(window, 9, 15).integral(level, 0, 9).integral(mem_level, 1, 9).integral(threshold, 0, 64)
        s.integral(len(messages), 1, 6)
        for text, content, times in messages:
            s.boolean(text).string(content, 4096).boolean(times is not None)
            if times is not None:
                s.integral(times, 1, 200)
            s.integral(0, 0, 3)
        return s.build()

    def deflated(*messages, takeover=False):
        out = []
        z = zlib.compressobj(6, zlib.DEFLATED, -15)
        for m in messages:
            if not takeover:
                z = zlib.compressobj(6, zlib.DEFLATED, -15)
            out.append((z.compress(m) + z.flush(zlib.Z_SYNC_FLUSH))[:-4])
        return out

    frame = rfc6455_frame
    t = "websocket_inflating_parser"
    hello, again = deflated(b"Hello", b"Hello", takeover=True)
    json = b'{"id":1,"name":"item","tags":["a","b"]},' * 20
    (big,) = deflated(json)
    write(t, "compressed_text_and_takeover", raw(True, None, [4, 9], frame(0xC1, hello) + frame(0xC1, again)))
    write(t, "fragmented_with_ping", raw(False, None, [3, 3, 50], frame(0x42, big[:10]) + frame(0x89, b"p") +
          frame(0x00, big[10:30]) + frame(0x80, big[30:])))
    write(t, "plain_then_empty_compressed", raw(False, None, [], frame(0x81, b"plain") + frame(0xC2, b"\x00") +
          frame(0xC2, b"")))
    write(t, "rsv1_on_continuation", raw(False, None, [], frame(0x41, hello[:2]) + frame(0xC0, hello[2:])))
    write(t, "rsv1_on_ping", raw(False, None, [], frame(0xC9, b"")))
    write(t, "bad_deflate", raw(False, None, [], frame(0xC2, b"\xff\xff\xff")))
    write(t, "inflates_past_small_bound", raw(False, 100, [7], frame(0xC2, big)))
    write(t, "final_block", raw(True, None, [], frame(0xC1, zlib.compressobj(6, zlib.DEFLATED, -15).compress(json)
          + zlib.compressobj(6, zlib.DEFLATED, -15).flush(zlib.Z_FINISH))))
    write(t, "built_repeated_json", built(False, None, [100], 15, 1, 8, 0, [(True, json[:300], 50), (False, b"\x00\x01", None)]))
    write(t, "built_takeover_small_bound", built(True, 4000, [], 9, 9, 1, 16, [(True, b"abc" * 30, None),
          (True, b"abc" * 30, 3), (False, b"xyz", 200)]))


def handshake_seeds():
    def seed(key1, key2, key3, protocols):
        return Seed().string(key1, 128).string(key2, 128).data(key3).build(protocols)

    t = "websocket_handshake_keys"
    write(t, "draft76_example",
          seed(b"18x 6]8vM;54 *(5:  {   U1]8  z [  8", b"1_ tx7X d  <  nw  334J702) 7]o}` 0", b"Tm[K T2u",
               b"sample"))
    write(t, "key_without_space", seed(b"12345", b"1 2", b"\x00" * 8, b""))
    write(t, "number_not_multiple", seed(b"7  ", b"4 4", b"abcdefgh", b"  a  b,c   "))
    write(t, "digits_wrap_32_bits", seed(b"99999999999999999999 ", b"4294967296 ", b"\xff" * 8, b"chat superchat"))


def env_refs_seeds():
    def seed(pairs, text):
        s = Seed().integral(len(pairs), 0, 6)
        for name, value in pairs:
            s.string(name, 12).string(value, 24)
        return s.build(text)

    t = "rewrite_filter_env_refs"
    write(t, "one_reference", seed([(b"HOME", b"/root")], b"at ${HOME}/x"))
    write(t, "name_case_and_absent", seed([(b"Name", b"v")], b"${NAME}${missing}${}"))
    write(t, "unterminated", seed([(b"A", b"1")], b"x ${A} ${A"))
    write(t, "value_not_rescanned", seed([(b"A", b"${B}"), (b"B", b"no")], b"${A}${${A}}"))


def line_seeds():
    schemes = ["any", "unix", "mac", "dos", "custom", "none"]

    def seed(scheme, rules, pieces, body, custom=b";", limit=64, small_piece=8):
        s = Seed().integral(schemes.index(scheme), 0, len(schemes) - 1).integral(custom[0], 0, 255)
        s.integral(len(rules), 0, 3)
        for pattern, replacement, icase in rules:
            s.string(pattern, 8).string(replacement, 8).boolean(icase)
        s.integral(limit, 1, 256).integral(small_piece, 0, 100).integral(len(pieces), 0, 48)
        for length, kind, flush, call_ends in pieces:
            s.integral(kind | (4 if flush else 0) | (8 if call_ends else 0), 0, 255).integral(length, 0, 64)
        return s.build(body)

    TRANSIENT, HEAP, IMMORTAL, POOL = range(4)
    t = "rewrite_filter_lines"
    write(t, "unix_foo_to_bar", seed("unix", [(b"foo", b"bar", False)], [(2, TRANSIENT, False, False),
          (3, HEAP, True, True), (6, POOL, False, False)], b"foofoo\nxfoo\nlast foo"))
    write(t, "dos_pair_across_buckets", seed("dos", [(b"\r\n", b"|", False)], [(3, TRANSIENT, False, True),
          (4, IMMORTAL, False, True)], b"ab\r\ncd\r\n\nef\r"))
    write(t, "any_mixed_ends", seed("any", [(b"x", b"yy", False)], [(5, HEAP, False, False), (1, TRANSIENT, False, True)],
          b"x\r\nx\rx\nx\n\r"))
    write(t, "mac_and_small_limit", seed("mac", [(b"a", b"", False)], [(1, POOL, False, True)] * 6, b"aa\raba\r\ra", limit=1))
    write(t, "custom_semicolon", seed("custom", [(b";", b";\n", False)], [(4, TRANSIENT, True, False)], b"a;b;;c"))
    write(t, "none_held_to_end", seed("none", [(b"b", b"B", False)], [(3, TRANSIENT, False, True)] * 4, b"abc\nabc\rabc"))
    write(t, "later_rule_sees_pieces", seed("unix", [(b"a", b"b", False), (b"bd", b"X", False)], [], b"ad\nbd\n"))
    write(t, "no_overlap_no_rescan", seed("unix", [(b"aa", b"a", False)], [], b"aaaa\naaa\n"))
    write(t, "ignore_case", seed("unix", [(b"FOO", b"bar", True)], [(7, TRANSIENT, False, True)], b"foo Foo FOO\n"))


def viewer_seeds():
    t = "viewer_query"
    for name, query in {
        "tail": b"tail=20",
        "head_pattern_stream": b"head=5&pattern=err%20x&stream=on",
        "view_negative_refresh": b"view=-10&refresh=5",
        "view_all": b"view=0&STREAM=Off",
        "runs_of_separators": b"a==b&&tail=%2F&&head= 12",
        "most_negative": b"tail=-2147483648",
        "bad_escapes": b"head=%zz&pattern=%4&view=%00",
    }.items():
        write(t, name, query)


if __name__ == "__main__":
    frame_parser_seeds()
    rfc6455_parser_seeds()
    inflating_parser_seeds()
    handshake_seeds()
    env_refs_seeds()
    line_seeds()
    viewer_seeds()
