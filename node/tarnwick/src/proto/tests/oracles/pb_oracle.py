#!/usr/bin/python3
"""Checks of the node's protocol codecs against Debian's python3-protobuf, from the same .proto files.

The schema comes as the descriptor set that protoc wrote in the build (first argument after the command):

  random <set> <count> <seed>   prints "<type>\t<hex>" lines: <count> random messages of every message type of
                                the nine packages, serialised by python3-protobuf
  check <set>                   reads "<type>\t<original hex>\t<our hex>\t<our JSON>" lines and checks that our
                                bytes parse to a message equal to the original, and that our JSON text parses
                                with Python's json, keeps each object's keys once and in ascending byte order,
                                and holds what an independent rendering of the node's JSON rules expects
  unknown <set> <hex>           checks that <hex>, a peer_rpc.RoutePeerInfo, carries field 30 as the bytes b"abc"

Every check prints "ok <n>" on success; failures are printed one per line and the exit status is 1.
"""

import datetime
import json
import random
import struct
import sys

from google.protobuf import descriptor as pb_descriptor
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

PACKAGES = {"rpc_error", "common", "peer_rpc", "acl", "web", "api.config", "api.logger", "api.manage",
            "api.instance"}
FD = pb_descriptor.FieldDescriptor


def load(path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for proto in fds.file:
        pool.Add(proto)
    factory = message_factory.MessageFactory(pool)
    # Field facts the Python descriptors do not expose: explicit json_name and proto3 optional.
    facts = {}
    for proto in fds.file:
        def walk(prefix, message):
            full = prefix + "." + message.name if prefix else message.name
            for field in message.field:
                facts[(full, field.name)] = field
            for nested in message.nested_type:
                walk(full, nested)
        for message in proto.message_type:
            walk(proto.package, message)
    return pool, factory, fds, facts


def all_types(pool, fds):
    names = []
    for proto in fds.file:
        if proto.package not in PACKAGES:
            continue
        def walk(descriptor):
            if descriptor.GetOptions().map_entry:
                return
            names.append(descriptor.full_name)
            for nested in descriptor.nested_types:
                walk(nested)
        for message in proto.message_type:
            walk(pool.FindMessageTypeByName(proto.package + "." + message.name))
    return names


def is_map(field):
    return field.type == FD.TYPE_MESSAGE and field.message_type.GetOptions().map_entry


def real_oneof(field, facts):
    if field.containing_oneof is None:
        return None
    proto = facts[(field.containing_type.full_name, field.name)]
    return None if proto.proto3_optional else field.containing_oneof


# ------------------------------------------------------------------------------------------------- random values

INT_RANGES = {
    FD.TYPE_INT32: (-2**31, 2**31 - 1), FD.TYPE_SINT32: (-2**31, 2**31 - 1), FD.TYPE_SFIXED32: (-2**31, 2**31 - 1),
    FD.TYPE_UINT32: (0, 2**32 - 1), FD.TYPE_FIXED32: (0, 2**32 - 1),
    FD.TYPE_INT64: (-2**63, 2**63 - 1), FD.TYPE_SINT64: (-2**63, 2**63 - 1), FD.TYPE_SFIXED64: (-2**63, 2**63 - 1),
    FD.TYPE_UINT64: (0, 2**64 - 1), FD.TYPE_FIXED64: (0, 2**64 - 1),
    FD.TYPE_ENUM: (-2**31, 2**31 - 1),
}


def random_int(rng, kind):
    low, high = INT_RANGES[kind]
    choice = rng.random()
    if choice < 0.2:
        return rng.choice([low, high, 0, 1])
    if choice < 0.6:
        return rng.randint(max(low, -300), min(high, 300))
    return rng.randint(low, high)


def random_text(rng):
    alphabet = "abcXYZ019 _-/.:\"\\\n\t\u00e9\u4e2d\U0001f600"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))


def random_scalar(rng, field):
    t = field.type
    if t in INT_RANGES:
        if t == FD.TYPE_ENUM and rng.random() < 0.7:
            return rng.choice(field.enum_type.values).number
        return random_int(rng, t)
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_FLOAT:
        return struct.unpack("<f", struct.pack("<f", rng.uniform(-1e6, 1e6)))[0]
    if t == FD.TYPE_DOUBLE:
        return rng.uniform(-1e12, 1e12)
    if t == FD.TYPE_STRING:
        return random_text(rng)
    if t == FD.TYPE_BYTES:
        return bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 6)))
    raise ValueError("unsupported type %d" % t)


def fill(rng, message, facts, depth):
    descriptor = message.DESCRIPTOR
    if descriptor.full_name == "google.protobuf.Timestamp":
        # Years 1 to 9999, which every RFC 3339 writer covers.
        message.seconds = rng.randint(-62135596800, 253402300799)
        message.nanos = rng.choice([0, 500000000, 5000, 5, rng.randint(0, 999999999)])
        return
    chosen = {}
    for oneof in descriptor.oneofs:
        members = [f for f in oneof.fields if real_oneof(f, facts) is not None]
        if members:
            chosen[oneof.name] = rng.choice(members + [None])
    for field in descriptor.fields:
        oneof = real_oneof(field, facts)
        if oneof is not None:
            if chosen.get(oneof.name) is not field:
                continue
        if is_map(field):
            target = getattr(message, field.name)
            key_field = field.message_type.fields_by_name["key"]
            value_field = field.message_type.fields_by_name["value"]
            for _ in range(rng.randint(0, 3) if depth < 4 else 0):
                key = random_scalar(rng, key_field)
                if value_field.type == FD.TYPE_MESSAGE:
                    fill(rng, target[key], facts, depth + 1)
                else:
                    target[key] = random_scalar(rng, value_field)
            continue
        if field.label == FD.LABEL_REPEATED:
            target = getattr(message, field.name)
            for _ in range(rng.randint(0, 3) if depth < 4 else 0):
                if field.type == FD.TYPE_MESSAGE:
                    fill(rng, target.add(), facts, depth + 1)
                else:
                    target.append(random_scalar(rng, field))
            continue
        if field.type == FD.TYPE_MESSAGE:
            if oneof is not None or (depth < 4 and rng.random() < 0.6):
                fill(rng, getattr(message, field.name), facts, depth + 1)
                getattr(message, field.name).SetInParent()
            continue
        if field.has_presence and oneof is None and rng.random() < 0.4:
            continue  # an absent optional
        setattr(message, field.name, random_scalar(rng, field))


def command_random(pool, factory, fds, facts, count, seed):
    rng = random.Random(seed)
    for name in all_types(pool, fds):
        cls = factory.GetPrototype(pool.FindMessageTypeByName(name))
        for _ in range(count):
            message = cls()
            fill(rng, message, facts, 0)
            print("%s\t%s" % (name, message.SerializeToString(deterministic=True).hex()))
    return 0


# ------------------------------------------------------------------------------------------ the node's JSON form

def schema_name(field, facts):
    proto = facts[(field.containing_type.full_name, field.name)]
    parts = field.name.split("_")
    default = parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])
    if proto.HasField("json_name") and proto.json_name != default:
        return proto.json_name
    return field.name


def alternative_name(text):
    return "".join(p[:1].upper() + p[1:].lower() for p in text.split("_") if p)


def rfc3339(seconds, nanos):
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    text = "%04d%s" % (moment.year, text[text.index("-"):])
    if nanos:
        if nanos % 1000000 == 0:
            text += ".%03d" % (nanos // 1000000)
        elif nanos % 1000 == 0:
            text += ".%06d" % (nanos // 1000)
        else:
            text += ".%09d" % nanos
    return text + "Z"


def value_json(field, value, facts):
    t = field.type
    if t == FD.TYPE_MESSAGE:
        return node_json(value, facts)
    if t == FD.TYPE_BYTES:
        return list(value)
    if t in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
        return value if value == value and abs(value) != float("inf") else None
    return value


def node_json(message, facts):
    descriptor = message.DESCRIPTOR
    if descriptor.full_name == "google.protobuf.Timestamp":
        return rfc3339(message.seconds, message.nanos)
    out = {}
    for field in descriptor.fields:
        if real_oneof(field, facts) is not None:
            continue
        key = schema_name(field, facts)
        if is_map(field):
            value_field = field.message_type.fields_by_name["value"]
            out[key] = {str(k).lower() if isinstance(k, bool) else str(k): value_json(value_field, v, facts)
                        for k, v in getattr(message, field.name).items()}
        elif field.label == FD.LABEL_REPEATED:
            out[key] = [value_json(field, v, facts) for v in getattr(message, field.name)]
        elif field.has_presence and not message.HasField(field.name):
            out[key] = None
        else:
            out[key] = value_json(field, getattr(message, field.name), facts)
    for oneof in descriptor.oneofs:
        members = [f for f in oneof.fields if real_oneof(f, facts) is not None]
        if not members:
            continue
        which = message.WhichOneof(oneof.name)
        if which is None:
            out[oneof.name] = None
        else:
            field = descriptor.fields_by_name[which]
            out[oneof.name] = {alternative_name(schema_name(field, facts)): value_json(field, getattr(message, which),
                                                                                       facts)}
    return out


class OrderError(Exception):
    pass


def sorted_object(pairs):
    keys = [k.encode("utf-8") for k, _ in pairs]
    for a, b in zip(keys, keys[1:]):
        if not a < b:
            raise OrderError("keys out of order or repeated: %r then %r" % (a, b))
    return dict(pairs)


def command_check(pool, factory):
    failures = []
    n = 0
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        name, original_hex, ours_hex, ours_json = line.split("\t", 3)
        n += 1
        cls = factory.GetPrototype(pool.FindMessageTypeByName(name))
        original = cls()
        original.ParseFromString(bytes.fromhex(original_hex))
        ours = cls()
        try:
            ours.ParseFromString(bytes.fromhex(ours_hex))
        except Exception as error:  # noqa: BLE001 - any parse failure is a finding
            failures.append("%s: our bytes do not parse: %s" % (name, error))
            continue
        if ours != original:
            failures.append("%s: our bytes differ from the original\n  original %s\n  ours     %s" %
                            (name, original_hex, ours_hex))
        try:
            parsed = json.loads(ours_json, object_pairs_hook=sorted_object)
        except (ValueError, OrderError) as error:
            failures.append("%s: our JSON is not sorted, unique JSON: %s\n  %s" % (name, error, ours_json))
            continue
        expected = node_json(original, FACTS)
        if parsed != expected:
            failures.append("%s: JSON differs\n  expected %s\n  ours     %s" %
                            (name, json.dumps(expected, sort_keys=True), ours_json))
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("ok %d" % n)
    return 0


def command_unknown(pool, factory, hex_bytes):
    cls = factory.GetPrototype(pool.FindMessageTypeByName("peer_rpc.RoutePeerInfo"))
    message = cls()
    message.ParseFromString(bytes.fromhex(hex_bytes))
    found = [(u.field_number, u.wire_type, u.data) for u in message.UnknownFields()]
    if found != [(30, 2, b"abc")]:
        print("unknown fields are %r" % (found,))
        return 1
    print("ok 1 %s" % message.hostname)
    return 0


if __name__ == "__main__":
    command = sys.argv[1]
    POOL, FACTORY, FDS, FACTS = load(sys.argv[2])
    if command == "random":
        sys.exit(command_random(POOL, FACTORY, FDS, FACTS, int(sys.argv[3]), int(sys.argv[4])))
    if command == "check":
        sys.exit(command_check(POOL, FACTORY))
    if command == "unknown":
        sys.exit(command_unknown(POOL, FACTORY, sys.argv[3]))
    print("unknown command " + command)
    sys.exit(2)
