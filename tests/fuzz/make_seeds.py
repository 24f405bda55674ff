#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: byte-exact cases of the
unit tests, laid out as each target reads its input (see the comment at the
top of each <name>_fuzz.cpp). Run from anywhere; rewrites corpus/<name>/seed-*.

Inputs that once broke a parser are kept beside the seeds as corpus/<name>/
finding-* and are never rewritten here."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def i32(v):
    return struct.pack('<i', v)


def i64(v):
    return struct.pack('<q', v)


def counted(text):
    b = text.encode() if isinstance(text, str) else text
    return i32(len(b) + 1) + b + b'\0'


def cbytes(b):
    return i32(len(b)) + b


def packed_a(count, plain):
    z = zlib.compress(plain)
    return i32(count) + (i32(len(z)) + i32(len(plain)) + z if count > 0 else b'')


def packed_b(count, plain):
    z = zlib.compress(plain)
    return i32(count) + i32(len(plain)) + i32(len(z)) + z


SEEDS = {}


def seed(target, name, data):
    SEEDS.setdefault(target, []).append((name, data))


# protocol_values: selector byte, then the wire bytes.
seed('protocol_values', 'values', b'\0' + b'\0' + i32(402) + b'\1' + i64(1 << 40) + b'\2' +
     counted('10.1.2.3') + b'\3' + cbytes(b'ab\0cd'))
seed('protocol_values', 'packed-a', b'\1' + packed_a(2, b'first\0second\0'))
seed('protocol_values', 'packed-a-empty', b'\1' + i32(0))
seed('protocol_values', 'packed-b', b'\2' + packed_b(2, b'C:\\a.txt\0' b'1\0'))
seed('protocol_values', 'listing', b'\3' + i32(13) + i32(10) + zlib.compress(b'first\0second\0'))
seed('protocol_values', 'listing-records', b'\3' + i32(9) + i32(4) +
     zlib.compress(b'a\0bb\0\0ccc'))


# block_data: case byte; case 0: 8-byte header, flag, block bytes; case 1:
# flag, change, where, plain length, content.
seed('block_data', 'raw-cut', b'\0' + i32(11) + i32(60) + b'\0' + bytes([1, 0]) + bytes(58))
seed('block_data', 'compressed', b'\1' + b'\0' + b'\0' + b'\0' + i32(len(b'hello ' * 40)) +
     zlib.compress(b'hello ' * 40))
seed('block_data', 'uncompressed', b'\1' + b'\1' + b'\0' + b'\0' + i32(5) + b'plain')
seed('block_data', 'flipped', b'\1' + b'\0' + b'\1' + b'\x20' + i32(11) + zlib.compress(b'hello world'))
seed('block_data', 'cut', b'\1' + b'\0' + b'\2' + b'\x1f' + i32(11) + zlib.compress(b'hello world'))

# server_records: case byte; case 0: record bytes; case 1: count, plain
# length, pieces, compressed bytes.
seed('server_records', 'file-header', b'\0' + b'07-15-2008 14:03:09\0' + b'07-15-2008 14:03:10\0' +
     i64(1500) + b'\1' + bytes(7))
seed('server_records', 'block', b'\0' + i32(30720) + i32(30800) + i32(0x1234) + i32(0) +
     bytes(range(16)) + i32(77) + i32(0x4321) + i64(30720))
seed('server_records', 'list', b'\1' + i32(2) + i32(13) + b'\3' + zlib.compress(b'first\0second\0'))
seed('server_records', 'list-empty', b'\1' + i32(0) + i32(0) + b'\0' + zlib.compress(b''))

# settings_files: section, key, value, other section, other key (each up
# to a zero byte), then the file.
seed('settings_files', 'registry', b'Registry\0UNCCount\x002\0Registry\0UNC1\0' +
     b'[Registry]\r\nUNCCount=2\r\nUNC1=Z:;\\\\srv\\share;1;dom\\;ann;pw;x\r\n'
     b'UNC2=Y:;\\\\srv\\other;0;;;\r\nBackupIdleState=1\r\n')
seed('settings_files', 'new-section', b'Orvane\0BackupIdle\x001\0Registry\0Key\0' +
     b'; comment\n[Registry]\nKey = "quoted value"\n[Other]\nKey=2')

# exchange_files: which file, options, contents.
def lines(*ls):
    return b''.join(l + b'\r\n' for l in ls)

def shift(b):
    return bytes((c + 3) % 256 for c in b)

seed('exchange_files', 'dllinput', b'\0\0' + lines(b'backup.example', b'8443', shift(b'ann'),
     shift(b'pa ss\xff'), shift(b'DEF'), b'123456789', b'1', b'2', b'proxy', b'3128', b'pu', b'pp'))
seed('exchange_files', 'dllinput-set', b'\0\1' + lines(b's', b'1', shift(b'u'), shift(b'p'),
     shift(b'NOENC'), b'9', b'5', b'6', b'7', b'0', b'0', b'', b'', b'', b'', b'C:\\Docs\\a.txt'))
seed('exchange_files', 'backup-lists', b'\1\0' + b'C:\\u1/1/t\r\nC:\\u2/2/t\r\n\0' +
     b'C:\\a\\b.doc/1024/x\r\nC:\\a\\c.doc\r\nC:\\big.iso/6000000000/t\r\n\r\nC:\\after/1/\r\n')
seed('exchange_files', 'restore-list', b'\2\0' + b'C:\\Docs\\a.txt/2/1500/07-15-2008 14:03:09/\r\n'
     b'no separator here\r\nC:\\Docs\\b.txt/1/10/\r\n\r\nC:\\after.txt/1/1/\r\n')
seed('exchange_files', 'restore-destination', b'\3\0' + b'0\r\n4\r\nC:\\Dest\r\nC:\\Docs\r\n')
seed('exchange_files', 'server-list', b'\4\0' + b'C:\\a.txt/1/07-15-2008 14:03:09/x|y\r\n0\r\n')
seed('exchange_files', 'exclusions', b'\5\0' + b'C:\\Windows\r\nC:\\Temp|0\r\n\r\nC:\\After\r\n\0'
     b'C:\\Data\\a.txt|0\r\nC:\\Data\\b.txt|1\r\n\0Temp|1\r\n\r\nCache|1\r\n\0*.tmp|1\r\nfile?.log|1\r\n\0'
     b'C:\\Data\\b.txt\0b.txt\0\1')
seed('exchange_files', 'schedule', b'\6\0' + b'0\r\n\0' + b'2\r\n')


def main():
    for target, cases in SEEDS.items():
        folder = os.path.join(HERE, 'corpus', target)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            if old.startswith('seed-'):
                os.remove(os.path.join(folder, old))
        for name, data in cases:
            with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
