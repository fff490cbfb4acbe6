#!/usr/bin/python3
# An RFC 2217 port server for the tests, made of pyserial's own PortManager (the protocol
# side of pyserial's example server): serves the pty slave named on the command line on
# 127.0.0.1 at an ephemeral port, prints that port on the first line of stdout, takes one
# client, and ends when the client goes.
#
# A pty has no modem lines, so this port keeps DTR, RTS and break to itself and takes its
# CTS, DSR, RI and CD from stdin: each line names the ones that are on ("cts dsr cd"). Nor
# does a pty take a data size or parity other than 8N: those are kept (and answered) but
# the pty gets the rate and stop bits only.
import socket
import sys
import termios
import threading
import time

import serial
import serial.rfc2217


class PtyPort(serial.Serial):
    inputs = {'cts': False, 'dsr': False, 'ri': False, 'cd': False}

    def _reconfigure_port(self, force_update=False):
        try:
            super()._reconfigure_port(force_update)
        except termios.error:
            kept = self._bytesize, self._parity
            self._bytesize, self._parity = serial.EIGHTBITS, serial.PARITY_NONE
            try:
                super()._reconfigure_port(force_update)
            finally:
                self._bytesize, self._parity = kept

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    def _update_break_state(self):
        pass

    @property
    def cts(self):
        return self.inputs['cts']

    @property
    def dsr(self):
        return self.inputs['dsr']

    @property
    def ri(self):
        return self.inputs['ri']

    @property
    def cd(self):
        return self.inputs['cd']


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)


def main():
    port = PtyPort()
    port.port = sys.argv[1]
    port.timeout = 0.2
    port.open()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(('127.0.0.1', 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)

    def read_stdin():
        for line in sys.stdin:
            names = line.split()
            for k in PtyPort.inputs:
                PtyPort.inputs[k] = k in names
    threading.Thread(target=read_stdin, daemon=True).start()

    sock, _ = srv.accept()
    conn = Connection(sock)
    manager = serial.rfc2217.PortManager(port, conn)
    alive = [True]

    def serial_to_socket():
        while alive[0]:
            data = port.read(port.in_waiting or 1)
            if data:
                conn.write(b''.join(manager.escape(data)))

    def poll_lines():
        while alive[0]:
            time.sleep(0.02)
            manager.check_modem_lines()
    threading.Thread(target=serial_to_socket, daemon=True).start()
    threading.Thread(target=poll_lines, daemon=True).start()

    while True:
        data = sock.recv(1024)
        if not data:
            break
        port.write(b''.join(manager.filter(data)))
    alive[0] = False


if __name__ == '__main__':
    main()
