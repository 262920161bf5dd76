"""A TCP front door for a WebSocket server that would hold its clients without limit: it
listens on the public address, lets a client through to the server behind it (on 127.0.0.1)
only once the client has sent its whole HTTP request head within `handshake_seconds`,
relays the bytes both ways, and closes a connection whose client takes nothing of what is
sent for `stall_seconds`. close() ends every connection at once, so the server behind it
never waits on a stalled client when it stops.

    door = FrontDoor("127.0.0.1", 8765, server.port)
    ...
    door.close()         # then server.stop()

The relay runs on an asyncio loop of its own thread; a client that reads slower than the
server sends holds the server back through TCP itself, so the server's own per-client
backlog (which drops the oldest messages) decides what the client misses."""
import asyncio
import fcntl
import os
import socket
import struct
import termios
import threading

# A client has this long from connecting to the end of its request head.
HANDSHAKE_SECONDS = 10.0
# A connection whose client takes nothing sent for this long is closed.
STALL_SECONDS = 10.0
# The longest request head let through; a longer one is no WebSocket handshake.
MAX_HEAD_BYTES = 16 * 1024
# Bytes relayed at a time from the server to a client.
CHUNK_BYTES = 256 * 1024
# How long close() waits for the relay's thread.
CLOSE_SECONDS = 5.0


def bind_failure(error):
    """The reason an address could not be listened on, as the system words it."""
    if isinstance(error, socket.gaierror) or not error.errno:
        return error.strerror or str(error)
    return os.strerror(error.errno)


class FrontDoor:
    """Listens on (host, port) at once (an OSError when it cannot) and relays each client that
    completes its request head in time to 127.0.0.1:backend_port."""

    def __init__(self, host, port, backend_port, handshake_seconds=HANDSHAKE_SECONDS,
                 stall_seconds=STALL_SECONDS):
        self.backend_port = backend_port
        self.handshake_seconds = handshake_seconds
        self.stall_seconds = stall_seconds
        self._handlers = set()  # tasks, one per client
        self._transports = set()  # both ends of every open connection
        self._loop = asyncio.new_event_loop()
        try:
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, host, port, limit=MAX_HEAD_BYTES, reuse_address=True))
        except BaseException:
            self._loop.close()
            raise
        self.port = self._server.sockets[0].getsockname()[1]
        self._thread = threading.Thread(target=self._loop.run_forever, name="tamsio-front-door", daemon=True)
        self._thread.start()

    def connections(self):
        """The number of client connections open now (handshaking or relayed)."""
        return asyncio.run_coroutine_threadsafe(self._count(), self._loop).result(CLOSE_SECONDS)

    async def _count(self):
        return len(self._handlers)

    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._handlers.add(task)
        self._transports.add(writer.transport)
        backend = None
        try:
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), self.handshake_seconds)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError):
                return
            try:
                backend_reader, backend = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", self.backend_port, limit=CHUNK_BYTES), self.stall_seconds)
            except (asyncio.TimeoutError, OSError):
                return
            self._transports.add(backend.transport)
            backend.write(head)
            pipes = [asyncio.ensure_future(self._pipe(reader, backend)),
                     asyncio.ensure_future(self._pipe(backend_reader, writer))]
            try:
                await asyncio.wait(pipes, return_when=asyncio.FIRST_COMPLETED)
            finally:
                for pipe in pipes:
                    pipe.cancel()
                await asyncio.gather(*pipes, return_exceptions=True)
        except asyncio.CancelledError:
            pass
        finally:
            for end in (writer, backend):
                if end is not None:
                    end.transport.abort()
                    self._transports.discard(end.transport)
            self._handlers.discard(task)

    async def _pipe(self, source, sink):
        """Copies until either end closes, or until `sink` takes nothing for stall_seconds."""
        try:
            while True:
                data = await source.read(CHUNK_BYTES)
                if not data:
                    return
                sink.write(data)
                await self._drained(sink)
        except (asyncio.TimeoutError, OSError):
            return

    async def _drained(self, sink):
        """Waits until `sink` has taken what it was given, as long as its client takes some of it
        every stall_seconds; asyncio.TimeoutError when it takes nothing for that long."""
        while True:
            left = unsent(sink)
            try:
                return await asyncio.wait_for(sink.drain(), self.stall_seconds)
            except asyncio.TimeoutError:
                if unsent(sink) >= left:
                    raise

    async def _close(self):
        self._server.close()
        for transport in list(self._transports):
            transport.abort()
        for task in list(self._handlers):
            task.cancel()
        await asyncio.gather(*self._handlers, return_exceptions=True)

    def close(self):
        """Stops listening and ends every connection now; a second call does nothing."""
        if self._loop.is_closed():
            return
        try:
            asyncio.run_coroutine_threadsafe(self._close(), self._loop).result(CLOSE_SECONDS)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(CLOSE_SECONDS)
            if not self._thread.is_alive():
                self._loop.close()


def unsent(writer):
    """Bytes given to `writer` that its peer has not yet acknowledged: those still in the transport
    and those in the system's send queue (which takes more only once a good part of it is free,
    so a client that reads slowly empties it long before the transport moves)."""
    size = writer.transport.get_write_buffer_size()
    sock = writer.get_extra_info("socket")
    if sock is not None and hasattr(termios, "TIOCOUTQ"):
        try:
            size += struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        except OSError:
            pass
    return size
