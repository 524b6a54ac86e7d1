#!/usr/bin/env python3
"""Writes GIFs built code by code, each at one edge of how a reader takes a GIF's LZW codes and blocks."""
import random
import struct


def packed(codes):
    """Codes as (value, width) pairs, packed least significant bit first."""
    out, acc, bits = bytearray(), 0, 0
    for value, width in codes:
        acc |= value << bits
        bits += width
        while bits >= 8:
            out.append(acc & 255)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 255)
    return bytes(out)


def lzw(indices, min_code_size, clear_first=True, end=True, defer_clear=False):
    clear = 1 << min_code_size
    codes, width = [], min_code_size + 1

    def fresh():
        return {bytes([i]): i for i in range(min(clear, 256))}, clear + 2

    table, next_code = fresh()
    if clear_first:
        codes.append((clear, width))
    run = b''
    for index in indices:
        longer = run + bytes([index])
        if longer in table:
            run = longer
            continue
        codes.append((table[run], width))
        if next_code < 4096:
            table[longer] = next_code
            next_code += 1
        if next_code > (1 << width) and width < 12:
            width += 1
        if next_code >= 4096 and not defer_clear:
            codes.append((clear, width))
            table, next_code = fresh()
            width = min_code_size + 1
        run = bytes([index])
    if run:
        codes.append((table[run], width))
    if end:
        codes.append((clear + 1, width))
    return codes


def blocks(data):
    return b''.join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255)) + b'\0'


def colour_table(colours):
    size = max(1, (len(colours) - 1).bit_length())
    return size, b''.join(bytes(c) for c in colours) + b'\0' * (3 * ((1 << size) - len(colours)))


def gif(width, height, parts, colours=None, background=0):
    flags, table = 0, b''
    if colours is not None:
        size, table = colour_table(colours)
        flags = 0x80 | (size - 1)
    return b'GIF89a' + struct.pack('<HHBBB', width, height, flags, background, 0) + table + b''.join(parts) + b';'


def control(transparent=None):
    return b'\x21\xf9\x04' + bytes([transparent is not None]) + b'\0\0' + bytes([transparent or 0]) + b'\0'


def frame(x, y, width, height, data, min_code_size, colours=None, interlaced=False):
    flags, table = 0x40 if interlaced else 0, b''
    if colours is not None:
        size, table = colour_table(colours)
        flags |= 0x80 | (size - 1)
    return b'\x2c' + struct.pack('<HHHHB', x, y, width, height, flags) + table + bytes([min_code_size]) + blocks(data)


four = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
pixels = [(i * 7 + i // 8) % 4 for i in range(64)]


def square(codes, min_code_size=2, **options):
    return frame(0, 0, 8, 8, packed(codes), min_code_size, **options)


plain = lzw(pixels, 2)
bad_code = list(plain)
bad_code.insert(10, (30, bad_code[10][1]))
random.seed(5)
busy = [random.randrange(256) for _ in range(100 * 80)]
many = [(i, 255 - i, (i * 7) % 256) for i in range(256)]

cases = {
    'plain': gif(8, 8, [square(plain)], four),
    'ends-early': gif(8, 8, [square(lzw(pixels[:20], 2))], four),
    'no-end-code': gif(8, 8, [square(lzw(pixels[:30], 2, end=False))], four),
    'index-past-table': gif(8, 8, [square(plain)], four[:2]),
    'transparent': gif(8, 8, [control(1) + square(plain)], four),
    'transparent-past-table': gif(8, 8, [control(9) + square(plain)], four),
    'no-colour-table': gif(8, 8, [square(plain)]),
    'local-table-only': gif(8, 8, [square(plain, colours=four)]),
    'local-over-global': gif(8, 8, [square(plain, colours=[(9, 9, 9), (8, 8, 8), (7, 7, 7), (6, 6, 6)])], four),
    'code-size-1': gif(8, 8, [square(lzw([i % 2 for i in range(64)], 1), 1)], four[:2]),
    'code-size-8': gif(8, 8, [square(lzw(pixels, 8), 8)], four),
    'code-size-9': gif(8, 8, [square(lzw(pixels, 9), 9)], four),
    'code-size-12': gif(8, 8, [square(plain, 12)], four),
    'code-size-0': gif(8, 8, [square(plain, 0)], four),
    'no-clear-code': gif(8, 8, [square(lzw(pixels, 2, clear_first=False))], four),
    'unknown-code': gif(8, 8, [square(bad_code)], four),
    'frame-inside-screen': gif(12, 10, [frame(3, 2, 8, 8, packed(plain), 2)], four),
    'transparent-frame-inside-screen': gif(12, 10, [control(0) + frame(3, 2, 8, 8, packed(plain), 2)], four, 2),
    'interlaced': gif(8, 8, [square(plain, interlaced=True)], four),
    'interlaced-odd-height': gif(5, 11, [frame(0, 0, 5, 11, packed(lzw([(i * 3) % 4 for i in range(55)], 2)), 2,
                                               interlaced=True)], four),
    'two-controls': gif(8, 8, [control(1) + control(2) + square(plain)], four),
    'second-frame-transparent': gif(8, 8, [square(plain) + control(1) + square(plain)], four),
    'full-table': gif(100, 80, [frame(0, 0, 100, 80, packed(lzw(busy, 8)), 8)], many),
    'full-table-clear-deferred': gif(100, 80, [frame(0, 0, 100, 80, packed(lzw(busy, 8, defer_clear=True)), 8)],
                                     many),
    'more-pixels-than-frame': gif(8, 8, [square(lzw(pixels + pixels, 2))], four),
    'no-frames': gif(8, 8, [], four),
}
for name, data in cases.items():
    with open(f'lzw-{name}.gif', 'wb') as out:
        out.write(data)
