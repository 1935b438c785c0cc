#!/usr/bin/env python3
"""Seeds for the fuzz targets from what the tests really exchange.

capture.py TRACE KIND OUTDIR [PREFIX]
capture.py REGISTRY.DB registry_values OUTDIR [PREFIX]
capture.py TRACE FILEKIND OUTDIR [PREFIX]

TRACE is the output of a test run under
  strace -f -yy -xx -s 70000 -e trace=sendmsg,sendto,write -o TRACE <test program> [--gtest_filter=...]
(with ASAN_OPTIONS=detect_leaks=0: the leak check cannot run under ptrace). Each socket
connection's sent data is grouped by sending end; KIND says which end and how its data becomes
one target's input (see the table below). A machine's registry database gives the
registry_values inputs: every stored value, read into a buffer of its own size and into a
shorter one.

The FILEKINDs take the files a test program wrote instead of its socket traffic, from
  strace -f -yy -xx -s 70000 -e trace=openat,write -o TRACE <test program>
(each opening of a file starts its contents anew); see FILE_KINDS below.
Duplicate inputs are written once.
"""
import hashlib
import os
import re
import sqlite3
import struct
import sys

CALL = re.compile(r'^(\d+) +(sendmsg|sendto|write)\((\d+)<((?:UNIX-STREAM|UNIX-SEQPACKET|UNIX|TCP):\[[^\]]*\])>, (.*)$')
STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')
IOV = re.compile(r'iov_base="((?:\\x[0-9a-f]{2})*)"')
SOCKET = re.compile(r'^(UNIX-STREAM|UNIX-SEQPACKET|UNIX|TCP):\[(.*)\]$')


def unescape(text):
    return bytes(int(text[i + 2:i + 4], 16) for i in range(0, len(text), 4))


def parse(trace):
    """[(kind, own, peer, path, [chunks])] in call order; own/peer are socket inodes or addresses."""
    sends = []
    for line in open(trace, errors='replace'):
        m = CALL.match(line)
        if not m:
            continue
        s = SOCKET.match(m.group(4))
        if not s:
            continue
        kind, inside = s.groups()
        path = None
        pm = STRING.search(inside)
        if pm:
            path = unescape(pm.group(1)).decode(errors='replace')
            inside = inside[:pm.start()].rstrip(',')
        own, _, peer = inside.partition('->')
        rest = m.group(5)
        if m.group(2) == 'sendmsg':
            chunks = [unescape(x) for x in IOV.findall(rest)]
        else:
            first = STRING.match(rest)
            chunks = [unescape(first.group(1))] if first else []
        sends.append((kind, own, peer, path, chunks))
    return sends


def by_connection(sends, want):
    """Data of each connection's sending end, for the ends `want` selects, in first-send order."""
    paths = {own: path for kind, own, peer, path, chunks in sends if path}
    ends = {}
    for kind, own, peer, path, chunks in sends:
        server_path = path or paths.get(peer)
        if want(kind, path is not None, server_path or ''):
            ends.setdefault(own, []).append(chunks)
    return list(ends.values())


def frames_payload(chunks):
    """A pipe end's sends: [length][data] iovecs; the data of each."""
    return [b''.join(c[1:]) if len(c) > 1 else c[0][4:] for c in chunks if c]


def u16_list(parts):
    return b''.join(struct.pack('<H', len(p)) + p for p in parts)


STATUS_BYTE = {0: 0, 31: 1, 170: 2, 234: 3, 995: 4}


def hwx_script(frames):
    """Device answers as hwx_device scripts them: [status][length][payload], the open answer left out."""
    out = b''
    for f in frames[1:]:
        if len(f) < 8:
            continue
        status = struct.unpack('<I', f[4:8])[0]
        payload = f[8:8 + 254]
        out += bytes([STATUS_BYTE.get(status, status if 5 <= status < 256 else 1), len(payload)]) + payload
    return out


def pipe_name(name):
    return lambda path: path.endswith('/pipe/' + name)


KINDS = {
    # the requests a client sent on the request pipe, as one stream
    'request_server': (lambda k, server, path: not server and pipe_name('vlt_zrv')(path),
                       lambda ch: [b''.join(frames_payload(ch))]),
    # each record a client sent on the older request pipe
    'legacy_responder': (lambda k, server, path: not server and pipe_name('qorzarv')(path),
                         lambda ch: frames_payload(ch)),
    # a trap client's messages
    'trap_pipe': (lambda k, server, path: not server and pipe_name('vltsnmp')(path),
                  lambda ch: [u16_list(frames_payload(ch))]),
    # what a pipe client sent after its request byte, frames and all (server side, message mode)
    'pipe_framing_server': (lambda k, server, path: k.startswith('UNIX') and not server and '/pipe/' in path,
                            lambda ch: [bytes([0x02 | 0x0C]) + ch[0][0] + b''.join(b''.join(c) for c in ch[1:])]
                            if ch and ch[0] and len(ch[0][0]) == 1 else []),
    # a serving process's answer and frames (client side: answer, shared page, frames)
    'pipe_framing_client': (lambda k, server, path: k.startswith('UNIX') and server and '/pipe/' in path,
                            lambda ch: [bytes([0x01 | 0x02 | 0x0C]) + ch[0][0][:12] + b'\x01' +
                                        b''.join(b''.join(c) for c in ch[1:])]
                            if ch and ch[0] and len(ch[0][0]) >= 12 else []),
    # a device server's answers (handle side: [control][length][frame])
    'device_frames_handle': (lambda k, server, path: k.startswith('UNIX') and server and '/dev/' in path,
                             lambda ch: [b'\x00' + b''.join(bytes([0, len(c[0][:255])]) + c[0][:255] for c in ch)]),
    # a device handle's requests (server side: [length][frame])
    'device_frames_server': (lambda k, server, path: k.startswith('UNIX') and not server and '/dev/' in path,
                             lambda ch: [b'\x01' + u16_list([c[0] for c in ch])]),
    # the K20 device's answers as Tavrix.HWX met them
    'hwx_device': (lambda k, server, path: k.startswith('UNIX') and server and path.endswith('/dev/tavrix'),
                   lambda ch: [hwx_script([c[0] for c in ch])]),
}


FILE_WRITE = re.compile(r'^(\d+) +write\((\d+)<((?:\\x[0-9a-f]{2})*)>, "((?:\\x[0-9a-f]{2})*)"')
FILE_OPEN = re.compile(r'^(\d+) +openat\(.*\) = (\d+)<((?:\\x[0-9a-f]{2})*)>$')
HERE = os.path.dirname(os.path.abspath(__file__))
SYMBOL_FILE = os.path.join(HERE, '..', '..', 'perf', 'counter_setup', 'TavriPM.sym')


def written_files(trace):
    """[(path, contents)] of every file opening that was written to, in open order."""
    files, current = [], {}
    for line in open(trace, errors='replace'):
        m = FILE_OPEN.match(line.rstrip('\n'))
        if m:
            pid, fd, path = m.groups()
            path = unescape(path).decode(errors='replace')
            current[(pid, fd)] = len(files)
            files.append((path, []))
            continue
        m = FILE_WRITE.match(line)
        if m and (m.group(1), m.group(2)) in current:
            files[current[(m.group(1), m.group(2))]][1].append(unescape(m.group(4)))
    return [(path, b''.join(chunks)) for path, chunks in files if chunks]


def counter_pairs(files):
    """Each counter text file with the symbol file last written beside it (else the product's)."""
    symbols = {}
    for path, data in files:
        if path.lower().endswith('.sym'):
            symbols[os.path.dirname(path)] = data
    default = open(SYMBOL_FILE, 'rb').read()
    return [u16_list([data]) + symbols.get(os.path.dirname(path), default)
            for path, data in files if path.lower().endswith('.ini')]


FILE_KINDS = {
    # registry scripts (regini's tests write them as *.ini)
    'regini_script': lambda files: [d for p, d in files if p.lower().endswith('.ini')],
    # initialisation files, read into a buffer of 255 bytes and of 8
    'profile_reader': lambda files: [bytes([cap]) + d for p, d in files if p.lower().endswith('.ini') for cap in (255, 8)],
    # counter text files with their symbol files
    'counter_files': counter_pairs,
    # compressed files (written by the compressor as a part file, then renamed)
    'compressed_file': lambda files: [d for p, d in files if re.search(r'_(\.part-\d+)?$', p)],
}


# The stored types in the order registry_values picks them with its byte 0.
REGISTRY_TYPES = [1, 2, 3, 4, 7, 0]


def registry_inputs(database):
    for type_, data in sqlite3.connect(database).execute('SELECT type, data FROM vals'):
        pick = REGISTRY_TYPES.index(type_) if type_ in REGISTRY_TYPES else 6
        for size in {min(len(data), 255), max(len(data) // 2, 1)}:
            yield bytes([pick, size]) + bytes(data)


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in list(KINDS) + list(FILE_KINDS) + ['registry_values']:
        sys.exit(__doc__ + '\nkinds: registry_values ' + ' '.join(list(KINDS) + list(FILE_KINDS)))
    source, kind, outdir = sys.argv[1:4]
    prefix = sys.argv[4] if len(sys.argv) > 4 else kind
    if kind == 'registry_values':
        inputs = [[x] for x in registry_inputs(source)]
        convert = lambda x: x
    elif kind in FILE_KINDS:
        inputs = [[x] for x in FILE_KINDS[kind](written_files(source))]
        convert = lambda x: x
    else:
        want, convert = KINDS[kind]
        inputs = by_connection(parse(source), want)
    os.makedirs(outdir, exist_ok=True)
    written = set()
    for chunks in inputs:
        for data in convert(chunks):
            if not data or len(data) > 8192:
                continue
            digest = hashlib.sha1(data).hexdigest()[:12]
            if digest in written:
                continue
            written.add(digest)
            with open(os.path.join(outdir, f'{prefix}_{digest}'), 'wb') as f:
                f.write(data)
    print(f'{kind}: {len(written)} inputs')


if __name__ == '__main__':
    main()
