"""Reading a started program's output as it comes, to wait for the line that says something happened.

A node answers on a listener only once that listener is bound, which happens on the instance's own thread after
the process is up; the line the node logs for it is the event to wait for, instead of a guess of how long a loaded
machine needs."""
import threading
import time


class LineWatch:
    """Collects the lines of `pipe` (a text stream) on a thread of its own until the stream ends."""

    def __init__(self, pipe):
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for line in pipe:
            with self._changed:
                self._lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def wait_for(self, endings, limit):
        """Returns once, for every one of `endings` (a text ending with its line break), a line ending so has been
        read; raises when the stream ends first or after `limit` seconds, naming what is missing."""
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                missing = [end for end in endings if not any(line.endswith(end) for line in self._lines)]
                if not missing:
                    return
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError("not read within %.0f s: %r\nread so far:\n%s" %
                                         (limit, missing, "".join(self._lines)[-2000:]))
                self._changed.wait(left)

    def text(self, limit):
        """Everything read, once the stream has ended (within `limit` seconds)."""
        self._thread.join(limit)
        if self._thread.is_alive():
            raise AssertionError("the stream did not end within %.0f s" % limit)
        return "".join(self._lines)
