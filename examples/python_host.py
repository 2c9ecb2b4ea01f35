#!/usr/bin/env python3
"""A host in Python, written from the connector contract alone.

Two runtimes on loopback: runtime-b gets a JSON route snapshot and serves
"echo"; runtime-a gets a protobuf snapshot, serves "greeter" itself and sends
"echo" to runtime-b. The host of runtime-a sends a local request, a remote
request, one for a target without a route and one for a peer that is down,
reads the two responses and the two deadletters from its pipes, then reads
the statistics and the event log.

The library is loaded with ctypes; envelopes are the classes protoc generated
from the installed schema files (Debian's python3-protobuf runs them).

    python_host.py --library libtavrin_runtime_v2.so.2 --generated <protoc --python_out dir>

Exit status: 0 when every check held, 1 otherwise, 77 when no protobuf
runtime for Python is installed.
"""

import argparse
import ctypes
import os
import select
import socket
import struct
import sys
import threading
import time

SKIP = 77
DEADLINE_S = 10.0

# Statuses and flags from tavrin_runtime_v2.h.
OK, INVALID_ARG, STALE_GENERATION, WOULD_BLOCK = 0, -1, -4, -6
FLAG_MONITOR, FLAG_DELIVERED_REQUEST_PIPE = 0x1, 0x2
EVENT_STARTED, EVENT_REMOTE_RESPONSE_FORWARDED = 1, 7


class CreateOptions(ctypes.Structure):
    _fields_ = [("label_primary", ctypes.c_char_p), ("label_secondary", ctypes.c_char_p),
                ("label_flag", ctypes.c_uint32), ("queue_capacity", ctypes.c_int32)]


class HostHandles(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("flags", ctypes.c_uint32),
                ("request_write_fd", ctypes.c_int), ("response_read_fd", ctypes.c_int),
                ("deadletter_read_fd", ctypes.c_int), ("control_write_fd", ctypes.c_int),
                ("monitor_read_fd", ctypes.c_int), ("delivered_request_read_fd", ctypes.c_int)]


class Info(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("abi_version", ctypes.c_uint32),
                ("feature_flags", ctypes.c_uint32), ("version", ctypes.c_char_p),
                ("source_revision", ctypes.c_char_p), ("transport_provider", ctypes.c_char_p),
                ("allocator_backend", ctypes.c_char_p), ("docs_hint", ctypes.c_char_p),
                ("transport_profile", ctypes.c_char_p), ("transport_profile_version", ctypes.c_uint32),
                ("reserved_one", ctypes.c_uint32), ("build", ctypes.c_char_p)]


_U64 = ctypes.c_uint64


class Stats(ctypes.Structure):
    """The statistics up to the remote outcomes: an older, shorter version of
    the record. The library fills what this declares and reports its own
    size in struct_size."""
    _fields_ = [("struct_size", ctypes.c_size_t), ("generation", _U64), ("route_count", _U64),
                ("state", ctypes.c_uint32), ("queue_capacity", ctypes.c_int64)] + [
        (name, _U64) for name in (
            "ingress_depth", "ingress_high_water", "queue_rejections", "route_misses",
            "deadletters_emitted", "delivery_failed_deadletters", "remote_transport_failures",
            "transport_submissions", "transport_connections_opened", "transport_connect_failures",
            "request_max_frame_size", "reserved_zero",
            "delivered_request_lane_capacity", "delivered_request_lane_depth",
            "delivered_request_lane_high_water", "delivered_request_lane_waits",
            "response_lane_capacity", "response_lane_depth", "response_lane_high_water", "response_lane_waits",
            "deadletter_lane_capacity", "deadletter_lane_depth", "deadletter_lane_high_water",
            "deadletter_lane_waits", "remote_reply_timeouts", "late_remote_replies_dropped",
            "remote_queue_capacity", "remote_queue_depth", "remote_queue_high_water",
            "remote_queue_rejections", "remote_expired_drops", "endpoint_unavailable",
            "remote_responses_forwarded", "remote_deadletters_forwarded")]


class MonitorEvent(ctypes.Structure):
    _fields_ = [("log_sequence", _U64), ("change_sequence", _U64), ("time_ns", _U64), ("generation", _U64),
                ("kind", ctypes.c_uint32), ("value", ctypes.c_uint32), ("a", _U64), ("b", _U64)]


class EventLogSnapshot(ctypes.Structure):
    _fields_ = [("after_sequence", _U64), ("latest_sequence", _U64), ("missed", _U64), ("remaining", _U64),
                ("count", _U64), ("events", ctypes.POINTER(MonitorEvent))]


def load(path):
    lib = ctypes.CDLL(path)
    status = ctypes.c_int32
    rt = ctypes.c_void_p
    signatures = {
        "tavrin_v2_runtime_get_abi_version": ([], ctypes.c_int32),
        "tavrin_v2_runtime_get_info": ([ctypes.POINTER(Info)], status),
        "tavrin_v2_runtime_create": ([ctypes.POINTER(CreateOptions)], rt),
        "tavrin_v2_runtime_destroy": ([rt], None),
        "tavrin_v2_runtime_get_host_handles": ([rt, ctypes.POINTER(HostHandles)], status),
        "tavrin_v2_runtime_apply_control_envelope": ([rt, ctypes.c_char_p, ctypes.c_size_t], status),
        "tavrin_v2_runtime_start": ([rt], status),
        "tavrin_v2_runtime_stop": ([rt], status),
        "tavrin_v2_frame_write": ([ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t], status),
        "tavrin_v2_runtime_get_stats": ([rt, ctypes.POINTER(Stats)], status),
        "tavrin_v2_runtime_get_event_log_snapshot": ([rt, _U64, _U64, ctypes.POINTER(EventLogSnapshot)], status),
        "tavrin_v2_runtime_free_event_log_snapshot": ([ctypes.POINTER(EventLogSnapshot)], None),
        "tavrin_v2_monitor_consume": ([ctypes.c_int, ctypes.POINTER(_U64)], status),
        "tavrin_v2_monitor_event_kind_name": ([ctypes.c_int32], ctypes.c_char_p),
        "tavrin_v2_deadletter_reason_name": ([ctypes.c_int32], ctypes.c_char_p),
        "tavrin_v2_status_name": ([ctypes.c_int32], ctypes.c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype
    return lib


class Failures:
    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    def check(self, condition, text):
        if not condition:
            with self.lock:
                self.count += 1
            print("FAIL: " + text, flush=True)
        return condition


class FrameReader:
    """Host frames by hand: an 8-byte length in the machine's byte order,
    then that many bytes. The runtime's pipe ends are non-blocking."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def next(self, timeout_s):
        """A frame's payload; None when none came in time; EOFError at end
        of file."""
        end = time.monotonic() + timeout_s
        while True:
            if len(self.buffer) >= 8:
                (length,) = struct.unpack("=Q", self.buffer[:8])
                if len(self.buffer) >= 8 + length:
                    frame = self.buffer[8:8 + length]
                    self.buffer = self.buffer[8 + length:]
                    return frame
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                if self.buffer:
                    raise EOFError("torn frame")
                raise EOFError("end of file")
            self.buffer += chunk


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    """One runtime, its pipes, and a thread that answers what is delivered."""

    def __init__(self, lib, pb, failures, name):
        self.lib, self.pb, self.failures, self.name = lib, pb, failures, name
        self.answered = 0
        options = CreateOptions(name.encode(), None, 0, 256)
        self.rt = lib.tavrin_v2_runtime_create(ctypes.byref(options))
        if not self.rt:
            raise RuntimeError(name + ": create failed")
        self.handles = HostHandles()
        self.handles.struct_size = ctypes.sizeof(HostHandles)
        self.handles.flags = FLAG_MONITOR | FLAG_DELIVERED_REQUEST_PIPE
        self.call("host handles", lib.tavrin_v2_runtime_get_host_handles, self.rt, ctypes.byref(self.handles))
        failures.check(self.handles.flags == FLAG_MONITOR | FLAG_DELIVERED_REQUEST_PIPE,
                       "%s: handles flags %#x" % (name, self.handles.flags))
        self.responder = None

    def call(self, what, function, *args):
        rc = function(*args)
        if rc != OK:
            raise RuntimeError("%s: %s: %s" % (self.name, what, self.lib.tavrin_v2_status_name(rc).decode()))

    def apply(self, envelope, expected=OK):
        data = envelope.SerializeToString()
        rc = self.lib.tavrin_v2_runtime_apply_control_envelope(self.rt, data, len(data))
        if rc != expected:
            raise RuntimeError("%s: snapshot applied with %d, expected %d" % (self.name, rc, expected))

    def start(self):
        self.call("start", self.lib.tavrin_v2_runtime_start, self.rt)
        self.responder = threading.Thread(target=self.respond, name=self.name + "-responder")
        self.responder.start()

    def write(self, envelope):
        data = envelope.SerializeToString()
        self.call("write", self.lib.tavrin_v2_frame_write, self.handles.request_write_fd, data, len(data))

    def respond(self):
        """Answers every delivered request until end of file (stop)."""
        transport = self.pb.transport
        reader = FrameReader(self.handles.delivered_request_read_fd)
        while True:
            try:
                frame = reader.next(1.0)
            except EOFError:
                return
            if frame is None:
                continue
            request = transport.Envelope.FromString(frame)
            reply = transport.Envelope(
                message_id=request.message_id + ".reply", correlation_id=request.message_id,
                source=self.name, target=request.source, kind=transport.MESSAGE_KIND_RESPONSE,
                payload=b"hello from " + self.name.encode(), status=transport.BUSINESS_STATUS_OK)
            self.write(reply)
            self.answered += 1

    def stop(self):
        """Stop while something reads the response and deadletter pipes; the
        responder reads the delivered-request pipe to its end."""
        done = threading.Event()

        def drain(fd):
            reader = FrameReader(fd)
            while not done.is_set():
                try:
                    reader.next(0.1)
                except EOFError:
                    return

        drains = [threading.Thread(target=drain, args=(fd,))
                  for fd in (self.handles.response_read_fd, self.handles.deadletter_read_fd)]
        for thread in drains:
            thread.start()
        rc = self.lib.tavrin_v2_runtime_stop(self.rt)
        self.failures.check(rc == OK, "%s: stop: %d" % (self.name, rc))
        if self.responder is not None:
            self.responder.join()
        for thread in drains:
            thread.join(DEADLINE_S)
        done.set()
        for thread in drains:
            thread.join()

    def destroy(self):
        self.lib.tavrin_v2_runtime_destroy(self.rt)
        for fd in (self.handles.request_write_fd, self.handles.response_read_fd, self.handles.deadletter_read_fd,
                   self.handles.control_write_fd, self.handles.monitor_read_fd,
                   self.handles.delivered_request_read_fd):
            if fd >= 0:
                os.close(fd)


def snapshot_envelope(pb, generation, payload_format, payload):
    control = pb.control
    return control.ControlEnvelope(
        generation=generation, kind=control.CONTROL_KIND_APPLY_SNAPSHOT, payload_format=payload_format,
        payload_type=control.CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT, payload=payload)


def request(pb, message_id, target):
    transport = pb.transport
    return transport.Envelope(message_id=message_id, correlation_id=message_id, source="host-a", target=target,
                              reply_to="host-a", kind=transport.MESSAGE_KIND_REQUEST, timeout_ms=3000,
                              payload=b"ping")


def run(lib, pb):
    failures = Failures()
    transport, control = pb.transport, pb.control

    if lib.tavrin_v2_runtime_get_abi_version() != 1:
        print("unsupported ABI")
        return 1
    info = Info()
    info.struct_size = ctypes.sizeof(Info)
    failures.check(lib.tavrin_v2_runtime_get_info(ctypes.byref(info)) == OK, "get_info")
    print("libtavrin_runtime_v2 %s, features %#x" % (info.version.decode(), info.feature_flags))

    port_a, port_b, port_down = free_port(), free_port(), free_port()
    b = Node(lib, pb, failures, "runtime-b")
    a = Node(lib, pb, failures, "runtime-a")
    try:
        # runtime-b: a JSON snapshot; its one local endpoint is where it listens.
        json_snapshot = ('{"generation": "1", "routes": [{"target": "echo", '
                         '"strategy": "ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER", '
                         '"endpoints": [{"host": "127.0.0.1", "port": %d, "weight": 1, "flags": 1}]}]}' % port_b)
        b.apply(snapshot_envelope(pb, 1, control.CONFIG_FORMAT_JSON, json_snapshot.encode()))
        # Refusals: an envelope whose generation is not its payload's, and
        # generation 0 once a snapshot is active (stale before invalid).
        b.apply(snapshot_envelope(pb, 3, control.CONFIG_FORMAT_JSON, json_snapshot.encode()), INVALID_ARG)
        b.apply(snapshot_envelope(pb, 0, control.CONFIG_FORMAT_JSON,
                                  json_snapshot.replace('"generation": "1"', '"generation": "0"').encode()),
                STALE_GENERATION)
        b.start()

        # runtime-a: a protobuf snapshot; "greeter" is served by this host,
        # "echo" by runtime-b.
        routes = control.RouteSnapshotPayload(generation=1)
        routes.routes.add(target="greeter", strategy=control.ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER).endpoints.add(
            host="127.0.0.1", port=port_a, weight=1, flags=1)
        routes.routes.add(target="echo", strategy=control.ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER).endpoints.add(
            host="127.0.0.1", port=port_b, weight=1)
        routes.routes.add(target="down", strategy=control.ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER).endpoints.add(
            host="127.0.0.1", port=port_down, weight=1)
        a.apply(snapshot_envelope(pb, 1, control.CONFIG_FORMAT_PROTOBUF, routes.SerializeToString()))
        a.start()

        for message_id, target in (("local-1", "greeter"), ("remote-1", "echo"), ("miss-1", "nobody"),
                                   ("down-1", "down")):
            a.write(request(pb, message_id, target))

        # Responses match their request by correlation_id, deadletters by the
        # message_id of their original envelope.
        responses, deadletters = {}, {}
        response_reader = FrameReader(a.handles.response_read_fd)
        deadletter_reader = FrameReader(a.handles.deadletter_read_fd)
        end = time.monotonic() + DEADLINE_S
        while (len(responses) < 2 or len(deadletters) < 2) and time.monotonic() < end:
            frame = response_reader.next(0.05)
            if frame is not None:
                response = transport.Envelope.FromString(frame)
                responses[response.correlation_id] = response
            frame = deadletter_reader.next(0.05)
            if frame is not None:
                deadletter = transport.Deadletter.FromString(frame)
                deadletters[deadletter.original_envelope.message_id] = deadletter

        for message_id, server in (("local-1", "runtime-a"), ("remote-1", "runtime-b")):
            response = responses.get(message_id)
            if failures.check(response is not None, message_id + ": no response"):
                print("  %-8s response from %s: %r" % (message_id, response.source, response.payload.decode()))
                failures.check(response.kind == transport.MESSAGE_KIND_RESPONSE and response.source == server,
                               message_id + ": unexpected response " + str(response))
        deadletter = deadletters.get("miss-1")
        if failures.check(deadletter is not None, "miss-1: no deadletter"):
            reason = lib.tavrin_v2_deadletter_reason_name(deadletter.reason).decode()
            print("  miss-1   deadletter: %s (%r)" % (reason, deadletter.detail))
            failures.check(deadletter.reason == transport.DEADLETTER_REASON_ROUTE_MISS and
                           deadletter.detail == "target not present in active snapshot" and
                           deadletter.active_generation == 1 and len(deadletter.transport_failure_metadata) == 0,
                           "miss-1: unexpected deadletter " + str(deadletter))

        # A peer that is down: the connect record, and the detail of the
        # failover step that found no other endpoint.
        deadletter = deadletters.get("down-1")
        if failures.check(deadletter is not None, "down-1: no deadletter"):
            record = dict(deadletter.transport_failure_metadata)
            print("  down-1   deadletter: %s (%r), %s/%s/%s" % (
                lib.tavrin_v2_deadletter_reason_name(deadletter.reason).decode(), deadletter.detail,
                record.get("phase"), record.get("code"), record.get("scope")))
            failures.check(deadletter.reason == transport.DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED and
                           deadletter.detail == "single-owner endpoint is unavailable" and
                           deadletter.endpoint_attempt_count == 1 and deadletter.resolved_port == port_down and
                           record == {"schema": "transport-failure/1", "domain": "CONNECTIVITY", "phase": "CONNECT",
                                      "code": "CONNECT_FAILED", "certainty": "NOT_DELIVERED", "scope": "ENDPOINT"},
                           "down-1: unexpected deadletter " + str(deadletter))

        # Statistics, declared shorter than the library's record.
        stats = Stats()
        stats.struct_size = ctypes.sizeof(Stats)
        failures.check(lib.tavrin_v2_runtime_get_stats(a.rt, ctypes.byref(stats)) == OK, "get_stats")
        print("statistics of runtime-a: generation %d, routes %d, route misses %d, deadletters %d, "
              "transport failures %d, remote responses %d (record of %d bytes, ours %d)" % (
                  stats.generation, stats.route_count, stats.route_misses, stats.deadletters_emitted,
                  stats.remote_transport_failures, stats.remote_responses_forwarded, stats.struct_size,
                  ctypes.sizeof(Stats)))
        failures.check(stats.struct_size > ctypes.sizeof(Stats), "stats: struct_size not written back")
        failures.check((stats.generation, stats.route_count, stats.route_misses, stats.deadletters_emitted,
                        stats.remote_transport_failures, stats.remote_responses_forwarded) == (1, 3, 1, 2, 1, 1),
                       "stats: unexpected counts")

        # The monitor signal says events are pending; the log says which.
        signals = _U64(0)
        rc = lib.tavrin_v2_monitor_consume(a.handles.monitor_read_fd, ctypes.byref(signals))
        failures.check(rc in (OK, WOULD_BLOCK), "monitor_consume: %d" % rc)
        log = EventLogSnapshot()
        failures.check(lib.tavrin_v2_runtime_get_event_log_snapshot(a.rt, 0, 0, ctypes.byref(log)) == OK,
                       "event log")
        kinds = [log.events[i].kind for i in range(log.count)]
        print("event log of runtime-a: " + ", ".join(
            lib.tavrin_v2_monitor_event_kind_name(kind).decode() for kind in kinds))
        lib.tavrin_v2_runtime_free_event_log_snapshot(ctypes.byref(log))
        failures.check(EVENT_STARTED in kinds and EVENT_REMOTE_RESPONSE_FORWARDED in kinds,
                       "event log: started and remote_response_forwarded expected")
    finally:
        a.stop()
        b.stop()
        a.destroy()
        b.destroy()
    failures.check((a.answered, b.answered) == (1, 1), "answered: runtime-a %d, runtime-b %d" % (a.answered,
                                                                                                b.answered))
    print("python host finished with %d failure(s)" % failures.count if failures.count else "python host finished")
    return 1 if failures.count else 0


class Schema:
    def __init__(self, transport, control):
        self.transport, self.control = transport, control


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--generated", required=True, help="folder of the classes protoc generated")
    args = parser.parse_args()
    try:
        import google.protobuf  # noqa: F401  (Debian: python3-protobuf)
    except ImportError:
        print("no protobuf runtime for Python; skipped")
        return SKIP
    sys.path.insert(0, args.generated)
    from tavrin.v2 import control_pb2, transport_pb2
    return run(load(args.library), Schema(transport_pb2, control_pb2))


if __name__ == "__main__":
    sys.exit(main())
