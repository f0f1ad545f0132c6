#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_tavmon into fuzz/corpus/: the situations
the scenario tests set up, in the fuzz input's encoding (see tavmon_fuzz.cpp)."""
import os
import struct

KEYS = ["ESC", "M", "m", "S", "s", "C", "c", "L", "l", "B", "b", "U", "u", "A", "a", "0",
        "1", "5", "9", " ", "ENTER", "BS", "UP", "DOWN", "LEFT", "RIGHT", "HOME", "END", "TAB", "x",
        "E1", "F1"]

SANE = b"\xf0"    # this request answered as a controller would
SILENT = b"\x00"  # no answer


def key(name, then_ms=0):
    return bytes([((then_ms // 20) << 3) | 0, KEYS.index(name)])


def keys(*names):
    return b"".join(key(n, 300) for n in names)


def wait(ms):
    out = b""
    while ms > 0:
        step = min(ms, 2550)
        out += bytes([1, step // 10])
        ms -= step
    return out


def long_wait(s):
    return bytes([2, min(255, s * 2)])


def stray(data):
    return bytes([3, len(data)]) + data


def flood(arg=0):
    return bytes([4, arg])


def shift(flags):
    return bytes([5, flags])


def reply(data, delay=0):
    return bytes([(delay << 4) | len(data)]) + data


def names_file(custom=None):
    recs = b""
    for i in range(15):
        name = (custom[i] if custom and i < len(custom) else "").encode("cp437")
        name = (name + b"_" * 28)[:28]
        recs += ("%2d   " % (i + 1)).encode() + name + b"\0"
    assert len(recs) == 510
    return recs


def seed(events, replies=b"", file=None):
    out = bytes([1 if file is not None else 0])
    if file is not None:
        out += struct.pack("<H", len(file)) + file
    return out + struct.pack("<H", len(events)) + events + replies


STATUS = b"\x40\x58\x00\x00\x80\xe4\x32\x11"
START = SANE * 17  # 'c' and the 'X' cycle at start-up

SEEDS = {
    "start_no_file": seed(wait(3000)),
    "start_names": seed(wait(2000), file=names_file(["Water heater", "Fridge", "Pump"])),
    "start_short_file": seed(wait(2000), file=names_file()[:100]),
    "message_read": seed(keys("M") + wait(12000) + keys("x")),
    "message_esc": seed(keys("M") + wait(1500) + keys("ESC")),
    "message_shift": seed(keys("M") + wait(12000) + shift(0x04) + wait(500) + shift(0)),
    "sizes_manual": seed(keys("S", "M", "1", "5", "0", "0", "DOWN", "5", "ENTER", "UP", "BS",
                              "LEFT", "RIGHT", "HOME", "END", "ESC")),
    "sizes_auto": seed(keys("s", "A") + wait(5000)),
    "sizes_refused": seed(wait(1000) + keys("S", "M", "A") + wait(1000) + keys("ESC"),
                          START + SILENT * 40),
    "config_edit": seed(keys("C", "UP", "DOWN", "LEFT", "RIGHT", "RIGHT", "DOWN", "DOWN", "DOWN", "DOWN",
                             "DOWN", "LEFT", "RIGHT", "UP", "LEFT", "ESC")),
    "config_refused": seed(wait(500) + keys("C") + wait(2000) + keys("ESC"), START + SILENT * 40),
    "config_unavailable_flood": seed(keys("C") + flood(0) + long_wait(25) + keys("ESC"),
                                     START + SANE * 8 + reply(b"\x35\x0a\x1e")),
    "water_requests": seed(keys("B") + wait(1000) + keys("U") + wait(5000) + keys("b", "u")),
    "silent_then_back": seed(wait(3000) + keys("M") + wait(3000), SILENT * 60),
    "cut_replies": seed(wait(4000) + keys("C") + wait(1000) + keys("ESC"),
                        START + b"".join(reply(STATUS[:k]) for k in range(8)) + SANE * 3),
    "late_replies": seed(wait(3000) + keys("S") + wait(500) + keys("ESC"),
                         START + b"".join(reply(STATUS, d) for d in (8, 9, 10, 11, 12, 13, 14))),
    "stray_in_message": seed(keys("M") + wait(400) + stray(b"\x67\x00\x0a\x80123") + wait(8000) + keys("x")),
    "key_burst": seed(bytes([7, 15]) + bytes(range(1, 16)) + wait(5000)),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
