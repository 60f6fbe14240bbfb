#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/: one well-formed request per method and a few
edge cases, in the recipe language of FuzzParcel.h. Run it again after changing the pools or
the codes of a target; libFuzzer grows its own corpus from these."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def i32(v): return bytes([0]) + struct.pack('<i', v)
def s8(t): t = t.encode('latin-1'); return bytes([1, len(t)]) + t
def binder(i): return bytes([2, i])
def token(i): return bytes([3, i])
def fd(): return bytes([5])
def s16(t): return bytes([6, len(t)]) + t.encode('utf-16-le')
def header(code_index, one_way=False, no_reply=False, other_process=False):
    return bytes([code_index, one_way | no_reply << 1 | other_process << 2])


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


# ClientStubFuzzer.cpp: binders client, service memory, app memory, lying memory, heap,
# stranger, then null; tokens client, effect, service, empty; codes ON_NOTIFY, ON_DATA, then
# 0, LAST, PING, DUMP, INTERFACE.
C_NULL = 6
write('fuzz_client_stub', {
    'notify': header(0) + token(0) + i32(5) + s8('face found') + i32(1) + i32(-1),
    'notify-oneway-remote': header(0, True, True, True) + token(0) + i32(5) + s8('x') + i32(0) + i32(0),
    'data-remote-memory': header(1, True, True, True) + token(0) + i32(7) + binder(1) + i32(0) + i32(0),
    'data-own-memory': header(1) + token(0) + i32(7) + binder(2) + i32(0) + i32(0),
    'data-lying-memory': header(1) + token(0) + i32(7) + binder(3) + i32(0) + i32(0),
    'data-null': header(1) + token(0) + i32(7) + binder(C_NULL) + i32(0) + i32(0),
    'data-heap-not-memory': header(1) + token(0) + i32(7) + binder(4) + i32(0) + i32(0),
    'foreign-token': header(0) + token(1) + i32(5) + s8('x') + i32(0) + i32(0),
    'interface': header(6),
    'dump': header(5) + fd() + i32(1) + s16('-v'),
})

# ServiceFuzzWorld.h: binders client, memory, heap, service, stranger, then null; tokens
# service, effect, client, empty.
# ServiceStubFuzzer.cpp codes: LOAD, UNLOAD, MODE, then 0, LAST, PING, DUMP, INTERFACE.
S_NULL = 5
write('fuzz_service_stub', {
    'load-full': header(0) + token(0) + binder(0) + s8('full'),
    'load-full-remote': header(0, other_process=True) + token(0) + binder(0) + s8('full'),
    'load-face-no-reply': header(0, no_reply=True) + token(0) + binder(0) + s8('face'),
    'load-null-client': header(0) + token(0) + binder(S_NULL) + s8('full'),
    'load-stranger-client': header(0) + token(0) + binder(4) + s8('full'),
    'load-missing': header(0) + token(0) + binder(0) + s8('nosuchmodule'),
    'load-path': header(0) + token(0) + binder(0) + s8('../full'),
    'load-nul': header(0) + token(0) + binder(0) + s8('full\0x'),
    'load-initfails': header(0) + token(0) + binder(0) + s8('initfails'),
    'unload': header(1) + token(0) + s8('full'),
    'mode': header(2) + token(0) + s8('night'),
    'dump': header(6) + fd() + i32(2) + s16('--stats') + s16('-v'),
    'interface': header(7),
})

# EffectStubFuzzer.cpp: the service pools plus the effect; codes SET_PARAMETERS,
# GET_PARAMETERS, GET_TYPE, POST_DATA, then 0, LAST, PING, DUMP, INTERFACE.
E_NULL = 6
write('fuzz_effect_stub', {
    'set-parameters': header(0) + token(1) + s8('a=1;b\\=c=2;=;k='),
    'set-parameters-remote': header(0, other_process=True) + token(1) + s8('gain=2'),
    'get-parameters': header(1) + token(1),
    'get-type-remote': header(2, other_process=True) + token(1),
    'post-data': header(3, other_process=True) + token(1) + i32(1) + binder(1) + i32(2) + i32(3),
    'post-null': header(3) + token(1) + i32(1) + binder(E_NULL) + i32(2) + i32(3),
    'post-effect-as-memory': header(3) + token(1) + i32(1) + binder(5) + i32(2) + i32(3),
    'dump': header(7) + fd() + i32(0),
})

write('fuzz_parameters', {
    'plain': b'a=1;b=2',
    'escapes': b'k\\==v\\;;\\\\=\\\\\\\\',
    'empty-key': b'=;=v;k=',
    'malformed': b';;novalue;a=1=2;x=1\\',
    'nul': b'a=1\0b=2',
})

write('fuzz_dump_arguments', {
    'verbose': b'-v\x001',
    'verbose-missing-level': b'-v',
    'stats': b'--stats',
    'unreachable': b'--unreachable',
    'mixed': b'-v\x00abc\x00--stats\x00-v\x000',
    'none': b'',
})

# WireDecoderFuzzer.cpp: the count of descriptors that arrived, then a frame of the socket
# transport (WireFormat.h): header (magic, version, command, flags, payload size, object count,
# fd count, target, code, transaction id, parent id), payload, objects table.
# Each connection opens with a HELLO (version, verdict code, a short text) the same decoder
# input reads too.
WIRE_VERSION = 2


def frame(command, payload=b'', objects=(), fds=0, flags=0, target=0, code=0, tid=1, parent=0,
          version=WIRE_VERSION):
    head = struct.pack('<IHHIIIIIIQQ', 0x31424549, version, command, flags, len(payload),
                       len(objects), fds, target, code, tid, parent)
    table = b''.join(struct.pack('<IIII', offset, kind, value, 0)
                     for offset, kind, value in objects)
    return head + payload + table


TRANSACT, REPLY, RELEASE, ONEWAY_DONE, HELLO = 1, 2, 3, 4, 5
HELLO_ACCEPTED, HELLO_USER_LIMIT = 0, 2
NULL_BINDER, SENDER_BINDER, RECEIVER_BINDER, FD = 1, 2, 3, 4
write('fuzz_wire_decoder', {
    'ping': bytes([0]) + frame(TRANSACT, code=0x5f504e47),
    'call-with-objects': bytes([1]) + frame(
        TRANSACT, payload=bytes(64), code=1, target=3,
        objects=[(0, SENDER_BINDER, 5), (16, NULL_BINDER, 0), (32, RECEIVER_BINDER, 2),
                 (48, FD, 0)], fds=1),
    'oneway': bytes([0]) + frame(TRANSACT, payload=b'\1\0\0\0', flags=1, code=2, tid=0),
    'nested': bytes([0]) + frame(TRANSACT, payload=bytes(8), code=1, tid=9, parent=4),
    'reply': bytes([0]) + frame(REPLY, payload=bytes(16), objects=[(0, SENDER_BINDER, 1)]),
    'error-reply': bytes([0]) + frame(REPLY, code=0xffffffe0),
    'release': bytes([0]) + frame(RELEASE, target=5, code=2, tid=0),
    'oneway-done': bytes([0]) + frame(ONEWAY_DONE, code=4096, tid=0),
    'hello': bytes([0]) + frame(HELLO, code=HELLO_ACCEPTED, tid=0),
    'hello-refusal': bytes([0]) + frame(HELLO, payload=b'uid 65534 has 64 connections open',
                                        code=HELLO_USER_LIMIT, tid=0),
    'hello-newer-version': bytes([0]) + frame(HELLO, code=HELLO_ACCEPTED, tid=0, version=3),
    'older-version-call': bytes([0]) + frame(TRANSACT, code=1, version=1),
})
