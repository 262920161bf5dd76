"""The simulated sensor for the client tests: the stream of nimbar_sim, sent
frame by frame from 127.0.0.1 to a multicast group on loopback."""
import socket

import nimbar_sim


class SimSensor:
    """The simulated sensor sending from 127.0.0.1 to group:port."""

    def __init__(self, group, port, frames, ramps, **stream_args):
        self.datagrams, self.counts = nimbar_sim.stream(frames, peaks_per_frame=ramps, **stream_args)
        self.group = group
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.next = 0

    def send_frame(self):
        """Sends the datagrams of the next frame (from one heartbeat up to the next)."""
        end = self.next + 1
        while end < len(self.datagrams) and self.datagrams[end][0] != 5:
            end += 1
        for d in self.datagrams[self.next:end]:
            self.sock.sendto(d, (self.group, self.port))
        self.next = end

    def close(self):
        self.sock.close()
