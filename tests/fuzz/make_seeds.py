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
seed('server_records', 'settings', b'\2' + b'# comment\nlisten = 127.0.0.1:5001\nmax_connections = 8\n'
     b'advertise_address = backup.example\nidle_timeout_seconds=60\n')
seed('server_records', 'list-empty', b'\1' + i32(0) + i32(0) + b'\0' + zlib.compress(b''))
# An empty list whose stream holds a stray byte, and one with no stream.
seed('server_records', 'empty-list-with-stray-byte', bytes.fromhex('1900010000000000000700'))
seed('server_records', 'empty-list-without-stream', bytes.fromhex('19002600'))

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


# proxy_answers: mode (even HTTP, odd SOCKS5, bit 1 credentials), largest
# read piece, the proxy's bytes.
seed('proxy_answers', 'http-200', b'\0\x40' + b'HTTP/1.0 200 Connection established\r\n'
     b'Proxy-agent: tinyproxy/1.11.1\r\n\r\n\x16\x03\x03')
seed('proxy_answers', 'http-407', b'\0\1' + b'HTTP/1.1 407 Proxy Authentication Required\r\n\r\n')
seed('proxy_answers', 'socks-ipv4', b'\1\x10' + b'\x05\x00' + b'\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb')
seed('proxy_answers', 'socks-auth-domain', b'\3\x10' + b'\x05\x02' + b'\x01\x00' +
     b'\x05\x00\x00\x03\x0bexample.com\x01\xbb')
seed('proxy_answers', 'socks-ipv6', b'\1\x10' + b'\x05\x00' + b'\x05\x00\x00\x04' + bytes(16) + b'\x01\xbb')

# protocol_exchanges: exchange, options, largest read piece, server bytes.
seed('protocol_exchanges', 'login-default', b'\0\0\x40' + i32(0) + i32(8) + b'DEFAULT\0' + i32(402))
seed('protocol_exchanges', 'login-noenc', b'\0\1\x40' + i32(0) + i32(0) + i32(402))
seed('protocol_exchanges', 'login-renew', b'\0\4\x40' + i32(0) + i32(8) + b'DEFAULT\0' + i32(402) + i32(404))
seed('protocol_exchanges', 'login-refused', b'\0\0\x40' + i32(0) + i32(0) + i32(-403))
seed('protocol_exchanges', 'address-query', b'\0\2\x40' + i32(5001) + i32(9) + b'10.1.2.3\0')
listing = b'C:\\d\\a.txt/1/1000/07-15-2008 14:03:09\0C:\\d\\b.txt/2/2000/07-15-2008 14:03:09\0'
zl = zlib.compress(listing)
seed('protocol_exchanges', 'remote-content', b'\1\0\x40' + i32(2) + i32(len(listing)) + i32(len(zl)) + zl)
seed('protocol_exchanges', 'remote-empty', b'\1\0\x40' + i32(0))
seed('protocol_exchanges', 'backup-set-list', b'\2\0\x40' + i32(len(listing)) + i32(len(zl)) + zl)
seed('protocol_exchanges', 'backup-set-list-2', b'\2\1\x40' + i32(len(listing)) + i32(2) + i32(len(zl)) + zl)
seed('protocol_exchanges', 'versions', b'\3\0\x40' + i32(24) + b'1/1000/07-15-2008 14:03\0')
seed('protocol_exchanges', 'space', b'\4\0\x40' + i64(1 << 30) + i64(12345))
seed('protocol_exchanges', 'status-records', b'\5\1\x40' + b'\1' + bytes(63) + bytes(56) + b'\1' + bytes(7))

# restore_stream: flag choice, then blocks (0: two length bytes and the
# content; 1: two int32 changes, a length byte and the content; 2: raw rest).
text = b'restored content ' * 20
seed('restore_stream', 'compressed', b'\0' + b'\0' + struct.pack('<H', len(text)) + text +
     b'\0' + b'\x05\0' + b'tail!')
seed('restore_stream', 'uncompressed', b'\1' + b'\0' + struct.pack('<H', len(text)) + text)
seed('restore_stream', 'nothing-follows', b'\2')
seed('restore_stream', 'changed-header', b'\0' + b'\1' + i32(1) + i32(0) + b'\x05hello')
seed('restore_stream', 'raw-tail', b'\1' + b'\0' + b'\x05\0hello' + b'\2' + i32(5) + i32(60) + bytes(60))

# server_session: the client's bytes of one connection.
def login(machine=b'MACHINE-0001'):
    return (i32(1) + i32(614) + counted('ann') + counted('secret') + i32(8) + b'DEFAULT\0' +
            counted(machine))

def block_record(raw, sent, offset, n):
    return (i32(raw) + i32(sent) + i32(0x1000 + n) + i32(0) + bytes(range(n, n + 16)) +
            i32(77 * (n + 1)) + i32(0x2000 + n) + i64(offset))

def file_header(size, time=b'07-15-2008 14:03:09'):
    return time + b'\0' + time + b'\0' + i64(size) + b'\0' + bytes(7)

blocks = b''
for n in range(2):
    data = b'block %d ' % n + bytes([97 + n]) * 200
    blocks += i32(len(data)) + data + block_record(1000, len(data), 1000 * n, n)
backup = (i32(600) + packed_a(0, b'') + b'02-03-2008 09:05:07\0' + packed_b(1, b'C:\\d\\a.txt\0') +
          i32(400) + file_header(2000) + i32(500) + blocks + i32(0))
seed('server_session', 'login-space-end', login() + i32(610) + i32(609) + i32(444))
seed('server_session', 'backup-full', login() + backup + i32(444))
seed('server_session', 'restore', login() + i32(601) + packed_b(1, b'C:\\d\\a.txt\0' b'1\0') + i32(444))
seed('server_session', 'listings', login() + i32(605) + i32(604) + i32(800) + i32(606) +
     i32(11) + b'C:\\d\\a.txt\0' + i32(444))
seed('server_session', 'delete', login() + i32(608) + packed_a(1, b'C:\\d\\a.txt\0'))
seed('server_session', 'raw-list', login() + i32(604) + i32(444))
seed('server_session', 'address-query', i32(1) + i32(612) + counted('ann'))
seed('server_session', 'central-log', login() + i32(616) + i32(0) + b'07-15-2008 14:03:09'.ljust(40, b'\0') +
     i32(1) + i32(2) + i32(3) + i32(4) + packed_b(1, b'a line\0') + i32(444))


# transfer_answers: exchange, options, file length in 61-byte units (two
# bytes), content seed, then the server's bytes.
need_full = b''.join(struct.pack('<I', w & 0xffffffff) for w in
                     [-240, 0, 0, 0x11111111, 0x11111111, 0x43B11111, 0x11111111, 0x43B11111,
                      0x11111111, 0x11111111])
def checksum(block_id, raw):
    return i32(block_id) + i32(raw) + i32(0) + i32(0x1234 + block_id) + bytes(range(16)) + i32(99) + i32(0)
seed('transfer_answers', 'delta-need-full', b'\0\0' + struct.pack('<H', 1200) + b'\7' + i32(1) + need_full)
seed('transfer_answers', 'delta-records', b'\0\x80' + struct.pack('<H', 1600) + b'\7' + i32(3) +
     checksum(1, 30720) + checksum(2, 30720) + checksum(3, 100))
seed('transfer_answers', 'delta-none', b'\0\0' + struct.pack('<H', 10) + b'\1' + i32(0))
seed('transfer_answers', 'restart', b'\1\0' + struct.pack('<H', 1100) + b'\3' + bytes(64) + i64(0))
seed('transfer_answers', 'restart-held', b'\1\0' + struct.pack('<H', 1100) + b'\3' + bytes(64) + i64(30000))
seed('transfer_answers', 'file-list', b'\2\0\0\0\0' + i32(17))
seed('transfer_answers', 'status', b'\3\0\0\0\0' + b'\1' + bytes(63) + bytes(64))
seed('transfer_answers', 'delete', b'\4\0\0\0\0' + i32(403))


# object_store_answers: request, prefix choice, range offset and length, then
# answers (0: status and body; 1: raw bytes).
def store_answer(status, body=b''):
    return b'\0' + struct.pack('<H', status) + struct.pack('<H', len(body)) + body

def store_raw(raw):
    return b'\1' + struct.pack('<H', len(raw)) + raw

def store_error(code, message):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + code + b'</Code><Message>' +
            message + b'</Message><Resource>/packs/pack-1</Resource></Error>')

def listing(keys, token=None):
    out = (b'<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns='
           b'"http://s3.amazonaws.com/doc/2006-03-01/"><Name>packs</Name><Prefix>pack-</Prefix>'
           b'<KeyCount>' + str(len(keys)).encode() + b'</KeyCount><MaxKeys>1000</MaxKeys>')
    out += b'<IsTruncated>' + (b'true' if token else b'false') + b'</IsTruncated>'
    for k in keys:
        out += (b'<Contents><Key>' + k + b'</Key><LastModified>2026-12-16T10:00:00.000Z'
                b'</LastModified><ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>'
                b'<Size>15</Size><StorageClass>STANDARD</StorageClass></Contents>')
    if token:
        out += b'<NextContinuationToken>' + token + b'</NextContinuationToken>'
    return out + b'</ListBucketResult>'

seed('object_store_answers', 'put', b'\0\0\0\0' + store_answer(200))
seed('object_store_answers', 'put-denied', b'\0\0\0\0' +
     store_answer(403, store_error(b'SignatureDoesNotMatch', b'The request signature we calculated '
                                   b'does not match the signature you provided.')))
seed('object_store_answers', 'get', b'\1\0\0\0' + store_answer(200, b'some pack bytes'))
seed('object_store_answers', 'get-missing', b'\1\1\0\0' +
     store_answer(404, store_error(b'NoSuchKey', b'The specified key does not exist.')))
seed('object_store_answers', 'range', b'\2\0\3\5' + store_answer(206, b'e pac'))
seed('object_store_answers', 'range-whole', b'\2\0\3\5' + store_answer(200, b'some pack bytes'))
seed('object_store_answers', 'range-short', b'\2\0\x20\5' +
     store_answer(416, store_error(b'InvalidRange', b'The requested range is not satisfiable')))
seed('object_store_answers', 'size', b'\3\0\0\0' +
     store_raw(b'HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nETag: "x"\r\n\r\n'))
seed('object_store_answers', 'size-chunked', b'\3\0\0\0' +
     store_raw(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'))
seed('object_store_answers', 'delete', b'\4\0\0\0' + store_raw(b'HTTP/1.1 204 No Content\r\n\r\n'))
seed('object_store_answers', 'list-pages', b'\5\1\0\0' +
     store_answer(200, listing([b'packs/pack-1', b'packs/pack-2'], b'1/2+3=')) +
     store_answer(200, listing([b'packs/pack-3&amp;x'])))
seed('object_store_answers', 'list-empty', b'\5\0\0\0' + store_answer(200, listing([])))
seed('object_store_answers', 'bucket-owned', b'\6\0\0\0' +
     store_answer(409, store_error(b'BucketAlreadyOwnedByYou', b'Your previous request to create '
                                   b'the named bucket succeeded and you already own it.')))


# restore_destination: mode line, destination choice (0 C:\dest, 1 C:\dest\,
# 2 C:\dest\new, 3 none, 4 C:\dest\C), base folder, then restore.txt.
def restore_entries(*paths):
    return b''.join(p + b'/1/8/07-15-2008 14:03:09/\r\n' for p in paths)

seed('restore_destination', 'mirror', b'1\0\0\0' +
     restore_entries(b'C:\\Docs\\a.txt', b'C:\\Docs\\sub\\b.txt', b'\\\\srv\\docs\\f\\c.txt'))
seed('restore_destination', 'mirror-trailing', b'1\0\1\0' + restore_entries(b'D:\\x\\report.doc'))
seed('restore_destination', 'mirror-missing-destination', b'1\0\2\0' +
     restore_entries(b'C:\\Docs\\a.txt'))
seed('restore_destination', 'mirror-through-link', b'1\0\0\0' +
     restore_entries(b'C:\\trap\\a.txt', b'C:\\Docs\\..\\..\\..\\a.txt'))
seed('restore_destination', 'versioned', b'2\0\3\0' +
     restore_entries(b'C:\\Docs\\a.txt', b'C:\\my.docs\\README'))
seed('restore_destination', 'in-place', b'3\0\3\0' + restore_entries(b'C:\\Docs\\a.txt'))
seed('restore_destination', 'relative', b'4\0\0C:\\Docs\0' +
     restore_entries(b'C:\\Docs\\sub\\a.txt', b'c:\\Docs\\b.txt', b'C:\\Other\\c.txt'))
seed('restore_destination', 'relative-root', b'4\0\4\\\0' + restore_entries(b'C:\\trap\\a.txt'))
seed('restore_destination', 'relative-through-link', b'4\0\0C:\\\0' +
     restore_entries(b'C:\\trap\\a.txt', b'C:\\trap\\deeper\\b.txt'))


# progress_files: case byte, then the case's input.
seed('progress_files', 'progress-line', b'\0' + b'C:\\Docs\\a.txt\0C:\\Docs\\a.txt\0' +
     b'1.2 MB/Sec\0' + i64(30720) + i64(65000) + i64(1 << 20) + b'\x3c' +
     b'<C:\\Docs\\a.txt><C:\\Docs\\a<b>.txt><30720><00:01:05><1.2 MB/Sec><1048576>')
seed('progress_files', 'progress-odd-line', b'\0' + b'<x>\0\0\0' + i64(-1) + i64(0) + i64(0) +
     b'\0' + b'<a><b><99999999999999999999><><><1>')
seed('progress_files', 'stop-request', b'\1' + b'5\r\nmore lines stay\r\n')
seed('progress_files', 'no-stop', b'\1' + b'6\r\n')
seed('progress_files', 'schedule', b'\2' + b'0\r\n\0' + b'2\r\n')
seed('progress_files', 'service-run', b'\2' + b'7\r\n\0' + b'1\r\n')
seed('progress_files', 'database-log', b'\3\3' + b'header\r\n  SQL backup starts  \r\n\r\n'
     b'line two\r\n\r\n\r\n\r\nafter the run\r\n')
seed('progress_files', 'unlisted', b'\4' + b'L C:\\Docs\\bad\\nname\r\nB C:\\Docs\\x\r\n?\r\n')


# server_admin: server.conf, folder choice (0 the server folder, 1 not one,
# 2 a new one), password text, then the arguments (the folder's is replaced).
def admin(conf, choice, password, *args):
    return conf + b'\0' + bytes([choice]) + password + b'\0' + b'\0'.join(args)

conf = (b'# a server\nlisten = 127.0.0.1:5001\nadvertise_address = backup.example\n'
        b'max_connections = 8\npending_transfer_expiry = 7d\nstorage = embedded\n'
        b'housekeeping_interval_seconds = 3600\nmaintenance = no\n')
seed('server_admin', 'add', admin(conf, 0, b'secret\n', b'account', b'add', b'DIR', b'ann',
                                  b'--quota', b'5G'))
seed('server_admin', 'add-file', admin(b'', 0, b'secret\r\nsecond line', b'account', b'add', b'DIR',
                                       b'bob', b'--password-file', b'FILE'))
seed('server_admin', 'add-no-password', admin(b'', 0, b'', b'account', b'add', b'DIR', b'ann'))
seed('server_admin', 'passwd', admin(b'', 0, b'new secret', b'account', b'passwd', b'DIR', b'ann'))
seed('server_admin', 'quota', admin(b'', 0, b'', b'account', b'quota', b'DIR', b'ann', b'10MiB'))
seed('server_admin', 'state', admin(b'', 0, b'', b'account', b'state', b'DIR', b'ann',
                                    b'maintenance'))
seed('server_admin', 'list', admin(conf, 0, b'', b'account', b'list', b'DIR'))
seed('server_admin', 'list-not-a-folder', admin(b'', 1, b'', b'account', b'list', b'DIR'))
seed('server_admin', 'check', admin(b'', 0, b'', b'check', b'DIR', b'--read-data'))
seed('server_admin', 'init', admin(b'', 2, b'', b'init', b'DIR', b'backup.example', b'127.0.0.1',
                                   b'::1'))
seed('server_admin', 'bad-conf', admin(b'listen = 127.0.0.1:99999\n', 0, b'', b'check', b'DIR'))
seed('server_admin', 'help', admin(b'', 0, b'', b'--help'))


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
