"""Reads hex-encoded RendezvousMessage lines, checks every field against the fill rule shared with the C++ test,
and writes each message back, re-encoded by Python's protobuf runtime, as a hex line.

Fill rule for a field numbered n (repeated fields hold two such values, sub-messages are filled the same way):
  string: "text-<n>-é"   bytes: [n, 0, 255]   int32: -(n*1000+7)   uint32: 4000000000+n
  int64: -(n*10**12)      bool: true
A one-of holds its field 5."""
import sys

from google.protobuf import descriptor

sys.path.insert(0, sys.argv[1])
import rendezvous_test_pb2 as pb  # noqa: E402

FD = descriptor.FieldDescriptor


def expected_scalar(field):
    n = field.number
    t = field.type
    if t == FD.TYPE_STRING:
        return "text-%d-\u00e9" % n
    if t == FD.TYPE_BYTES:
        return bytes([n, 0, 255])
    if t == FD.TYPE_INT32:
        return -(n * 1000 + 7)
    if t == FD.TYPE_UINT32:
        return 4000000000 + n
    if t == FD.TYPE_INT64:
        return -(n * 10**12)
    if t == FD.TYPE_BOOL:
        return True
    raise ValueError("unexpected type %d" % t)


def check(msg, path):
    for field in msg.DESCRIPTOR.fields:
        where = path + "." + field.name
        if field.containing_oneof is not None:
            if msg.WhichOneof(field.containing_oneof.name) != field.name:
                if field.number == 5:
                    raise AssertionError("%s: one-of not set to field 5" % where)
                continue
        value = getattr(msg, field.name)
        if field.label == FD.LABEL_REPEATED:
            if len(value) != 2:
                raise AssertionError("%s: %d elements" % (where, len(value)))
            for i, element in enumerate(value):
                if field.type == FD.TYPE_MESSAGE:
                    check(element, "%s[%d]" % (where, i))
                elif element != expected_scalar(field):
                    raise AssertionError("%s[%d] = %r" % (where, i, element))
        elif field.type == FD.TYPE_MESSAGE:
            if not msg.HasField(field.name):
                raise AssertionError("%s: sub-message missing" % where)
            check(value, where)
        elif value != expected_scalar(field):
            raise AssertionError("%s = %r" % (where, value))


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = pb.RendezvousMessage()
        msg.ParseFromString(bytes.fromhex(line))
        member = msg.WhichOneof("payload")
        if member is None:
            raise AssertionError("no member in " + line)
        check(getattr(msg, member), member)
        print(msg.SerializeToString().hex())


main()
