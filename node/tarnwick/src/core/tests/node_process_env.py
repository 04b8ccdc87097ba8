"""What the tests that start the real tarnwick-core share: a free loopback port, and the environment without the
TW_ option twins or the parent-pid watch that would change what the node under test does."""
import os
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "VELMORA_PARENT_PID"}
