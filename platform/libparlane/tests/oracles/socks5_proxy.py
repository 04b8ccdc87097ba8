# A SOCKS5 proxy on loopback (RFC 1928 with the user name and password method of RFC 1929) that relays to loopback
# targets only. Arguments: the file to write its port to, and the file to record each connection in (one JSON line:
# the user name and password it was given, or null without them, and the host and port asked for).
import json, os, socket, socketserver, struct, sys, threading

port_file, record_file = sys.argv[1], sys.argv[2]

def read(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError('closed')
        data += chunk
    return data

def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        version, count = read(c, 2)
        methods = read(c, count)
        record = {'user': None, 'password': None}
        if 2 in methods:
            c.sendall(b'\x05\x02')
            read(c, 1)
            record['user'] = read(c, read(c, 1)[0]).decode()
            record['password'] = read(c, read(c, 1)[0]).decode()
            c.sendall(b'\x01\x00')
        else:
            c.sendall(b'\x05\x00')
        _, command, _, kind = read(c, 4)
        if kind == 1:
            host = socket.inet_ntoa(read(c, 4))
        elif kind == 3:
            host = read(c, read(c, 1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, read(c, 16))
        port = struct.unpack('>H', read(c, 2))[0]
        record.update({'host': host, 'port': port})
        with open(record_file, 'a') as f:
            f.write(json.dumps(record) + '\n')
        if command != 1 or host not in ('127.0.0.1', 'localhost'):
            c.sendall(b'\x05\x02\x00\x01' + b'\x00' * 6)
            return
        target = socket.create_connection(('127.0.0.1', port))
        c.sendall(b'\x05\x00\x00\x01' + b'\x00' * 6)
        back = threading.Thread(target=pump, args=(target, c))
        back.start()
        pump(c, target)
        back.join()
        target.close()

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

server = Server(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
