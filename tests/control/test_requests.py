#!/usr/bin/python3
"""The model-context server's request handling, from a raw client on plain sockets.

The test first takes a network namespace of its own (we run as root here and in CI), so
the server's fixed ports are its alone; then it runs control_host, the real server with a
stand-in hub page (see control_host.cpp for how that page answers), and talks to it.

Only this test catches a broken session limit or a broken Origin refusal (the unit tests
do not reach them): it is not a duplicate of them, keep it.
"""
import base64
import ctypes
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLONE_NEWNET = 0x40000000
HOST_PROGRAM = os.environ.get('KL_CONTROL_HOST', '')
MIB4 = 4 * 1024 * 1024


def enter_own_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), 'unshare(CLONE_NEWNET)')
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ifreq = struct.pack('16sH14x', b'lo', 0)
    flags = struct.unpack('16sH14x', fcntl.ioctl(s, 0x8913, ifreq))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack('16sH14x', b'lo', flags | 1))  # SIOCSIFFLAGS, IFF_UP
    s.close()


class Host:
    """control_host with its commands on standard input and its page's steps in a file."""

    def __init__(self, **env):
        self.folder = tempfile.TemporaryDirectory()
        self.events = os.path.join(self.folder.name, 'events')
        self.no_hub = os.path.join(self.folder.name, 'no-hub')
        full = dict(os.environ, KL_CONTROL_EVENTS=self.events, KL_CONTROL_NO_HUB=self.no_hub,
                    KORVELIN_CONNECT_FILE=os.path.join(self.folder.name, 'connect.json'))
        full.update({k: str(v) for k, v in env.items()})
        self.proc = subprocess.Popen([HOST_PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=full,
                                     text=True)
        status = json.loads(self.command('kl_control_start'))
        self.port, self.token = status['port'], status['token']

    def command(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def page_steps(self):
        try:
            with open(self.events) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.folder.cleanup()


def read_answer(sock):
    """One HTTP answer: (status, [(name, value)], body); an interim 100 is skipped."""
    data = b''
    while True:
        while b'\r\n\r\n' not in data:
            more = sock.recv(65536)
            if not more:
                raise ConnectionError('closed before an answer: %r' % data)
            data += more
        head, data = data.split(b'\r\n\r\n', 1)
        lines = head.decode('latin-1').split('\r\n')
        status = int(lines[0].split(' ')[1])
        headers = [tuple(part.strip() for part in line.split(':', 1)) for line in lines[1:]]
        if status == 100:
            continue
        length = int(dict((k.lower(), v) for k, v in headers).get('content-length', '0'))
        while len(data) < length:
            more = sock.recv(65536)
            if not more:
                raise ConnectionError('closed inside the body')
            data += more
        return status, headers, data[:length]


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def closed_unanswered(sock):
    """True when the server closes the connection without sending anything."""
    sock.settimeout(60)
    try:
        return sock.recv(65536) == b''
    except ConnectionResetError:
        return True


def error_body(code, message, id=None):
    return {'error': {'code': code, 'message': message}, 'id': id, 'jsonrpc': '2.0'}


class Client:
    def __init__(self, host):
        self.host = host

    def raw(self, data, keep=None):
        sock = keep or socket.create_connection(('127.0.0.1', self.host.port), timeout=60)
        sock.sendall(data)
        answer = read_answer(sock)
        if keep is None:
            sock.close()
        return answer

    def build(self, method='POST', target='/mcp', body=b'', host=None, token=True, ctype='application/json',
              headers=(), chunked=False):
        lines = ['%s %s HTTP/1.1' % (method, target)]
        lines.append('Host: %s' % (host if host is not None else '127.0.0.1:%d' % self.host.port))
        if token is True:
            lines.append('Authorization: Bearer %s' % self.host.token)
        elif token is not None:
            lines.append('Authorization: %s' % token)
        if ctype is not None:
            lines.append('Content-Type: %s' % ctype)
        lines.extend('%s: %s' % h for h in headers)
        if isinstance(body, (dict, list, int)):
            body = json.dumps(body).encode()
        if chunked:
            lines.append('Transfer-Encoding: chunked')
            pieces = b''.join(b'%x\r\n%s\r\n' % (len(body[i:i + 5]), body[i:i + 5]) for i in range(0, len(body), 5))
            return ('\r\n'.join(lines) + '\r\n\r\n').encode() + pieces + b'0\r\n\r\n'
        lines.append('Content-Length: %d' % len(body))
        return ('\r\n'.join(lines) + '\r\n\r\n').encode() + body

    def request(self, **kw):
        return self.raw(self.build(**kw))

    def initialize(self):
        status, headers, body = self.request(body={'jsonrpc': '2.0', 'id': 1, 'method': 'initialize'})
        assert status == 200, (status, body)
        return header(headers, 'Mcp-Session-Id')

    def in_session(self, session, message):
        return self.request(body=message, headers=[('Mcp-Session-Id', session)])


def stateless(method, params=None, version='2025-11-25'):
    params = dict(params or {})
    params['_meta'] = {'io.modelcontextprotocol/protocolVersion': version,
                       'io.modelcontextprotocol/clientInfo': {'name': 'raw tester'}}
    return {'jsonrpc': '2.0', 'id': 9, 'method': method, 'params': params}


def declaring(data, length):
    """The head of a request built without a body, declaring a body of `length` bytes."""
    return data.replace(b'Content-Length: 0\r\n', b'Content-Length: %d\r\n' % length)


def b64_header(text):
    return '=?base64?%s?=' % base64.b64encode(text.encode()).decode()


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.client = Client(cls.host)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def assert_answer(self, answer, status, body, extra=None, why=''):
        got_status, headers, raw = answer
        self.assertEqual(got_status, status, why)
        self.assertEqual(header(headers, 'Cache-Control'), 'no-store', why)
        self.assertEqual(header(headers, 'X-Content-Type-Options'), 'nosniff', why)
        if body is None:
            self.assertEqual(raw, b'', why)
            self.assertIsNone(header(headers, 'Content-Type'), why)
        else:
            self.assertEqual(header(headers, 'Content-Type'), 'application/json', why)
            self.assertEqual(raw, json.dumps(body, separators=(',', ':'), sort_keys=True, ensure_ascii=False).encode(), why)
        for name, value in (extra or {}).items():
            self.assertEqual(header(headers, name), value, why)

    def test_refusal_rows(self):
        c, port = self.client, self.host.port
        message = {'jsonrpc': '2.0', 'id': 7, 'method': 'tools/list'}
        mismatch = stateless('tools/list')
        rows = [
            # (row, request, status, code, message, id, extra headers)
            # Refused from the head: the body is never sent.
            (1, declaring(c.build(), MIB4 + 1), 413, -32000, 'Too large', None, {'Connection': 'close'}),
            (2, c.build(host='example.com:%d' % port), 403, -32000, 'Forbidden host', None, {}),
            (3, c.build(headers=[('Origin', 'null')]), 403, -32000, 'Requests from web pages are refused', None, {}),
            (4, c.build(target='/mcp/'), 404, -32000, 'Not found', None, {}),
            (5, c.build(token=None), 401, -32000, 'A valid token is needed (Authorization: Bearer …)', None,
             {'WWW-Authenticate': 'Bearer realm="Korvelin Studio"'}),
            (6, c.build(target='/mcp?'), 400, -32000, 'No query strings', None, {}),
            (7, c.build(method='GET'), 405, -32000, 'No event stream here: POST JSON-RPC messages', None,
             {'Allow': 'POST, DELETE'}),
            (8, c.build(method='DELETE', headers=[('Mcp-Session-Id', 'f' * 32)]), 404, -32000, 'No such session',
             None, {}),
            (9, c.build(method='PUT'), 405, -32000, 'POST only', None, {'Allow': 'POST, DELETE'}),
            (10, c.build(ctype='text/json', body=message), 415, -32000, 'Content-Type must be application/json',
             None, {}),
            (11, c.build(body=b'{"jsonrpc":'), 400, -32700, 'Parse error', None, {}),
            (12, c.build(body=[message]), 400, -32600, 'Batches are not supported', None, {}),
            (13, c.build(body=b'"text"'), 400, -32600, 'Invalid request', None, {}),
            (14, c.build(body=mismatch, headers=[('MCP-Protocol-Version', '2025-11-25')]), 400, -32020,
             'Header mismatch: Mcp-Method must equal the method.', 9, {}),
            (15, c.build(body=message), 400, -32000, 'Mcp-Session-Id is required (initialize first)', 7, {}),
            (16, c.build(body=message, headers=[('Mcp-Session-Id', '0' * 32)]), 404, -32000,
             'This session has ended; initialize again', 7, {}),
        ]
        for row, data, status, code, text, id, extra in rows:
            self.assert_answer(c.raw(data), status, error_body(code, text, id), extra, 'row %d' % row)

    def test_a_length_that_cannot_be_read_is_answered(self):
        # The parser refuses each of these heads whole; the client still gets an answer, and
        # before the host and the token, as the body's length is the first thing looked at:
        # "Too large" where the digits are plainly over 4 MiB, else an empty 500.
        c, port = self.client, self.host.port

        def with_length(length, **kw):
            return c.build(**kw).replace(b'Content-Length: 0\r\n', b'Content-Length: %s\r\n' % length)

        chunked = c.build(body=b'{}', chunked=True)
        rows = [
            # (why, length, status)
            ('one past what 64 bits hold', b'18446744073709551616', 413),
            ('twenty nines', b'99999999999999999999', 413),
            ('a sign before a length one past 4 MiB', b'+4194305', 500),
            ('hexadecimal', b'0x400001', 500),
            ('two lengths that differ', b'5, 6', 500),
        ]
        heads = []
        for why, length, status in rows:
            heads.append((why, with_length(length), status))
            heads.append((why + ', wrong host', with_length(length, host='example.com:%d' % port), status))
            heads.append((why + ', no token', with_length(length, token=None), status))
        heads.append(('a length beside chunked', chunked.replace(b'\r\n\r\n', b'\r\nContent-Length: 2\r\n\r\n', 1),
                      500))
        heads.append(('chunked after a length', chunked.replace(b'Transfer-Encoding', b'Content-Length: 2\r\n'
                                                              b'Transfer-Encoding', 1), 500))
        for why, head, status in heads:
            sock = socket.create_connection(('127.0.0.1', port), timeout=60)
            sock.sendall(head)
            got, headers, body = read_answer(sock)
            self.assertEqual(got, status, why)
            self.assertEqual(header(headers, 'Connection'), 'close', why)
            if status == 413:
                self.assert_answer((got, headers, body), 413, error_body(-32000, 'Too large'), None, why)
            else:
                self.assertEqual(body, b'', why)
            self.assertTrue(closed_unanswered(sock), why + ': closed after the answer')
            sock.close()
        self.assertEqual(c.initialize() is not None, True, 'the server serves on')

    def test_edge_cases(self):
        c, port = self.client, self.host.port
        init = {'jsonrpc': '2.0', 'id': 1, 'method': 'initialize'}
        text = json.dumps(init).encode()
        cases = [
            # (why, request, status, code or None for an accepted request)
            ('a body of exactly 4 MiB is read and checked further', c.build(body=text + b' ' * (MIB4 - len(text))),
             200, None),
            ('Host is compared lower-cased', c.build(host='LOCALHOST:%d' % port, body=init), 200, None),
            ('Host without the port', c.build(host='127.0.0.1', body=init), 403, -32000),
            ('Host with another port', c.build(host='127.0.0.1:%d' % (port + 1), body=init), 403, -32000),
            ('Host as the IPv6 loopback', c.build(host='[::1]:%d' % port, body=init), 403, -32000),
            ('an Origin before the path and the token', c.build(target='/nope', token=None,
                                                               headers=[('Origin', 'http://x')]), 403, -32000),
            ('/MCP', c.build(target='/MCP', body=init), 404, -32000),
            ('a query without a token', c.build(target='/mcp?a=1', token=None), 401, -32000),
            ('a lower-case scheme', c.build(token='bearer ' + self.host.token, body=init), 401, -32000),
            ('a token one short', c.build(token='Bearer ' + self.host.token[:-1], body=init), 401, -32000),
            ('GET on /control', c.build(method='GET', target='/control'), 405, -32000),
            ('a charset after the type', c.build(ctype='Application/JSON; charset=utf-8', body=init), 200, None),
            ('application/jsonx', c.build(ctype='application/jsonx', body=init), 415, -32000),
            ('an empty body', c.build(body=b''), 400, -32700),
            ('an empty array', c.build(body=b'[]'), 400, -32600),
            ('a bare number', c.build(body=b'5'), 400, -32600),
            ('a chunked body', c.build(body=init, chunked=True), 200, None),
            ('a chunked body one byte past 4 MiB, counted as it is read',
             c.build(body=b' ' * (MIB4 + 1), chunked=True), 413, -32000),
            ('nesting too deep to print', c.build(body=b'[' * 100000), 400, -32700),
        ]
        for why, data, status, code in cases:
            got, headers, body = c.raw(data)
            self.assertEqual(got, status, why)
            if code is not None:
                self.assertEqual(json.loads(body)['error']['code'], code, why)
        allow = [('PUT', 'POST', 'POST only'), ('DELETE', 'POST', 'POST only'), ('GET', 'POST, DELETE', None)]
        for method, value, text in allow:
            got, headers, body = c.request(method=method, target='/control')
            self.assertEqual((got, header(headers, 'Allow')), (405, value), method)
            if text:
                self.assertEqual(json.loads(body)['error']['message'], text, method)

    def test_expect_continue(self):
        c = self.client
        body = json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'initialize'}).encode()
        data = c.build(body=body, headers=[('Expect', '100-continue')])
        head = data[:len(data) - len(body)]
        sock = socket.create_connection(('127.0.0.1', self.host.port), timeout=60)
        sock.sendall(head)
        interim = b''
        while b'\r\n\r\n' not in interim:
            byte = sock.recv(1)
            self.assertNotEqual(byte, b'', 'closed without the interim answer')
            interim += byte
        self.assertTrue(interim.startswith(b'HTTP/1.1 100 '), interim)
        sock.sendall(body)
        self.assertEqual(read_answer(sock)[0], 200)
        sock.close()

    def test_keep_alive_carries_many_requests(self):
        c = self.client
        session = c.initialize()
        sock = socket.create_connection(('127.0.0.1', self.host.port), timeout=60)
        for n in range(5):
            data = c.build(body={'jsonrpc': '2.0', 'id': n, 'method': 'echo'}, headers=[('Mcp-Session-Id', session)])
            status, headers, body = c.raw(data, keep=sock)
            self.assertEqual((status, json.loads(body)['id']), (200, n))
        sock.close()

    def test_sessions_evicted_least_recently_used(self):
        c = self.client
        self.host.command('kl_control_new_token')  # no sessions left from other tests
        self.host.token = json.loads(self.host.command('kl_control_server'))['token']
        sessions = [c.initialize() for _ in range(32)]
        self.assertEqual(len(set(sessions)), 32)
        echo = {'jsonrpc': '2.0', 'id': 3, 'method': 'echo'}
        self.assertEqual(c.in_session(sessions[0], echo)[0], 200)  # the second is now the oldest
        for s in sessions:
            self.assertEqual(c.in_session(s, echo)[0], 200, 'the 32nd initialize removed none')
        self.assertEqual(c.in_session(sessions[0], echo)[0], 200)
        newest = c.initialize()
        self.assertEqual(c.in_session(sessions[1], echo)[0], 404, 'the least recently used one went')
        for s in sessions[:1] + sessions[2:] + [newest]:
            self.assertEqual(c.in_session(s, echo)[0], 200)
        status, headers, body = c.request(method='DELETE', headers=[('Mcp-Session-Id', newest)])
        self.assertEqual((status, body, header(headers, 'Content-Type')), (204, b'', None))
        self.assertEqual(c.in_session(newest, echo)[0], 404)

    def test_control_names_share_the_bound(self):
        c = self.client
        self.host.command('kl_control_new_token')  # no sessions left from other tests
        self.host.token = json.loads(self.host.command('kl_control_server'))['token']
        session = c.initialize()
        echo = {'jsonrpc': '2.0', 'id': 3, 'method': 'echo'}
        for n in range(31):
            c.request(target='/control', body=echo, headers=[('X-Korvelin-Session', 'n%d' % n)])
        self.assertEqual(c.in_session(session, echo)[0], 200, '32 names: the session stays')
        for n in range(31, 63):
            c.request(target='/control', body=echo, headers=[('X-Korvelin-Session', 'n%d' % n)])
        self.assertEqual(c.in_session(session, echo)[0], 404, 'new names evicted the least recently used')

    def test_session_answers(self):
        c = self.client
        session = c.initialize()
        status, headers, body = c.in_session(session, {'jsonrpc': '2.0', 'id': 'a', 'method': 'error/-32602'})
        self.assertEqual((status, header(headers, 'Mcp-Session-Id')), (200, session))
        self.assertEqual(json.loads(body)['error']['code'], -32602)
        status, headers, body = c.in_session(session, {'jsonrpc': '2.0', 'id': 'b', 'method': 'error/-32002'})
        self.assertEqual((status, header(headers, 'Mcp-Session-Id')), (200, session))
        self.assertEqual(c.in_session(session, {'jsonrpc': '2.0', 'id': 'c', 'method': 'echo'})[0], 404,
                         '-32002 ended the session')
        status, headers, body = c.request(body={'jsonrpc': '2.0', 'id': 1, 'method': 'initialize',
                                                'params': {'answerError': -32600}})
        failed = header(headers, 'Mcp-Session-Id')
        self.assertEqual(status, 200)
        self.assertIsNotNone(failed)
        self.assertEqual(c.in_session(failed, {'jsonrpc': '2.0', 'id': 2, 'method': 'echo'})[0], 404,
                         'an initialize answered with an error leaves no session')

    def test_page_answers(self):
        c = self.client
        session = c.initialize()
        cases = [
            ('null', 200, error_body(-32603, 'No answer', 5)),
            ('twice', 200, {'id': 5, 'jsonrpc': '2.0', 'result': 'first'}),
            ('late', 200, {'id': 5, 'jsonrpc': '2.0', 'result': 'late'}),
            ('missing/x', 200, error_body(-32603, "Studio's hub is not listening", None)),
        ]
        for method, status, body in cases:
            answer = c.in_session(session, {'jsonrpc': '2.0', 'id': 5, 'method': method})
            self.assert_answer(answer, status, body, {'Mcp-Session-Id': session}, method)

    def test_notification_answered_after_the_page(self):
        c = self.client
        session = c.initialize()
        before = len([s for s in self.host.page_steps() if s.startswith('answered')])
        answer = c.in_session(session, {'jsonrpc': '2.0', 'method': 'late'})
        self.assert_answer(answer, 202, None, {'Mcp-Session-Id': session})
        after = len([s for s in self.host.page_steps() if s.startswith('answered')])
        self.assertEqual(after, before + 1, 'the 202 came before the page answered')
        self.assert_answer(c.in_session(session, {'jsonrpc': '2.0', 'id': 1, 'result': {}}), 202, None)

    def test_stateless_requests(self):
        c = self.client
        call = stateless('tools/call', {'name': 'draw ✓'})
        good = [('MCP-Protocol-Version', '2025-11-25'), ('Mcp-Method', 'tools/call'),
                ('Mcp-Name', b64_header('draw ✓'))]
        status, headers, body = c.request(body=call, headers=good)
        self.assertEqual(status, 200, body)
        self.assertIsNone(header(headers, 'Mcp-Session-Id'))
        self.assertEqual(json.loads(body)['result']['session'], 'client:raw tester')
        cases = [
            ('no name in params', stateless('tools/call'), good, 'Mcp-Name must equal the name in the request.'),
            ('no version header', call, good[1:], 'MCP-Protocol-Version must equal the protocol version in _meta.'),
            ('another version', call, [('MCP-Protocol-Version', 'x')] + good[1:],
             'MCP-Protocol-Version must equal the protocol version in _meta.'),
            ('a base64 method header', stateless('tools/list'),
             [('MCP-Protocol-Version', '2025-11-25'), ('Mcp-Method', b64_header('tools/lis'))],
             'Mcp-Method must equal the method.'),
        ]
        for why, message, hdrs, reason in cases:
            answer = c.request(body=message, headers=hdrs)
            self.assert_answer(answer, 400, error_body(-32020, 'Header mismatch: ' + reason, 9), None, why)
        bad = stateless('error/-32602')
        hdrs = [('MCP-Protocol-Version', '2025-11-25'), ('Mcp-Method', 'error/-32602')]
        status, headers, body = c.request(body=bad, headers=hdrs)
        self.assertEqual((status, json.loads(body)['error']['message']), (400, 'page error'))
        for code, want in ((-32021, 400), (-32019, 200), (-32603, 200)):
            m = stateless('error/%d' % code)
            got = c.request(body=m, headers=[hdrs[0], ('Mcp-Method', 'error/%d' % code)])[0]
            self.assertEqual(got, want, code)

    def test_control_sessions_share_cleaned_names(self):
        c = self.client
        for name in ('my tool!', 'mytool'):
            status, headers, body = c.request(target='/control', body={'jsonrpc': '2.0', 'id': 1, 'method': 'who'},
                                              headers=[('X-Korvelin-Session', name)])
            self.assertEqual(json.loads(body)['result']['session'], 'control:mytool', name)
            self.assertIsNone(header(headers, 'Mcp-Session-Id'))
        status, headers, body = c.request(target='/control', body={'jsonrpc': '2.0', 'id': 1, 'method': 'who'},
                                          headers=[('X-Korvelin-Session', '!!!')])
        self.assertEqual(json.loads(body)['result']['session'], 'control:control')

    def test_the_script_under_node(self):
        # The relay's script as it was handed to the page, run with a stand-in window.
        c = self.client
        name = 'q"uote\\back\'slash</script>\u2028'
        message = stateless('tools/list', {'__proto__': {'polluted': True}, 'x': '\\"'})
        message['params']['_meta']['io.modelcontextprotocol/clientInfo']['name'] = name
        status, headers, body = c.request(body=message, headers=[('MCP-Protocol-Version', '2025-11-25'),
                                                                 ('Mcp-Method', 'tools/list')])
        self.assertEqual(status, 200, body)
        script = [s[len('script '):] for s in self.host.page_steps() if s.startswith('script ') and
                  'polluted' in s][-1]
        stub = """
const script = require('fs').readFileSync(0, 'utf8');
const seen = [];
globalThis.window = { __klDesktopControl: (id, message, session) => seen.push({
  id, message, session,
  ownProto: Object.prototype.hasOwnProperty.call(message.params, '__proto__'),
  plainPrototype: Object.getPrototypeOf(message.params) === Object.prototype,
  polluted: ({}).polluted === true }) };
const value = (0, eval)(script);
globalThis.window = {};
const without = (0, eval)(script);
process.stdout.write(JSON.stringify({ value, without, seen }));
"""
        out = subprocess.run(['node', '-e', stub], input=script, capture_output=True, text=True, check=True)
        got = json.loads(out.stdout)
        self.assertEqual((got['value'], got['without']), (True, False))
        call = got['seen'][0]
        self.assertEqual(call['session'], {'id': 'client:' + name})
        self.assertEqual(call['message'], message)
        self.assertEqual((call['ownProto'], call['plainPrototype'], call['polluted']), (True, True, False))

    def test_message_reaches_the_page_as_sent(self):
        c = self.client
        session = c.initialize()
        params = {'__proto__': {'x': 1}, 'quote': 'a"b\\c\u2028', 'b': [1, 2.5, None]}
        status, headers, body = c.in_session(session, {'jsonrpc': '2.0', 'id': 1, 'method': 'echo', 'params': params})
        self.assertEqual(json.loads(body)['result']['params'], params)


class Limits(unittest.TestCase):
    def test_slow_and_oversized_heads_are_dropped(self):
        with Host(KL_CONTROL_REQUEST_MS=300, KL_CONTROL_HEAD_MS=300) as host:
            c = Client(host)
            slow = socket.create_connection(('127.0.0.1', host.port), timeout=60)
            slow.sendall(b'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1')
            self.assertTrue(closed_unanswered(slow), 'a slow head')
            slow_body = socket.create_connection(('127.0.0.1', host.port), timeout=60)
            slow_body.sendall(c.build(body=b'{"jsonrpc":"2.0","id":1,"method":"initialize"}')[:-5])
            self.assertTrue(closed_unanswered(slow_body), 'a slow body')
            big = socket.create_connection(('127.0.0.1', host.port), timeout=60)
            big.sendall(b'POST /mcp HTTP/1.1\r\nX-Big: ' + b'a' * (70 * 1024) + b'\r\n\r\n')
            self.assertTrue(closed_unanswered(big), 'a head over 64 KiB')
            self.assertEqual(c.initialize() is not None, True, 'the server serves on')

    def test_strangers_never_hold_the_places(self):
        # The head deadline is far away here: only the places decide.
        with Host(KL_CONTROL_HEAD_MS=600000) as host:
            c = Client(host)
            strangers = [socket.create_connection(('127.0.0.1', host.port), timeout=60) for _ in range(100)]
            for n, s in enumerate(strangers):
                if n % 2:
                    s.sendall(b'POST /mcp HTTP/1.1\r\n')
            self.assertEqual(c.initialize() is not None, True, 'served next to 100 strangers')
            # At most 56 unchecked connections are kept: every newer one closed the one idle
            # longest, so the first 45 (44 strangers, then room for the request) are gone.
            for n, s in enumerate(strangers):
                s.settimeout(0.05 if n >= 45 else 60)
                try:
                    closed = s.recv(1) == b''
                except socket.timeout:
                    closed = False
                except ConnectionResetError:
                    closed = True
                self.assertEqual(closed, n < 45, 'stranger %d' % n)
                s.close()

    def test_at_most_64_requests_at_once(self):
        # 64 requests the page never answers (within its 6 s) hold every place; a 65th waits
        # in the listen queue until one ends, and no stranger can take a checked place.
        with Host(KL_CONTROL_HUB_WAIT_MS=6000) as host:
            c = Client(host)
            session = c.initialize()
            never = c.build(body={'jsonrpc': '2.0', 'id': 1, 'method': 'never'}, headers=[('Mcp-Session-Id', session)])
            held = [socket.create_connection(('127.0.0.1', host.port), timeout=60) for _ in range(64)]
            for s in held:
                s.sendall(never)
            while sum(1 for step in host.page_steps() if step.startswith('request ') and '"never"' in step) < 64:
                threading.Event().wait(0.01)
            waiting = socket.create_connection(('127.0.0.1', host.port), timeout=60)
            waiting.sendall(c.build(body={'jsonrpc': '2.0', 'id': 2, 'method': 'echo'},
                                    headers=[('Mcp-Session-Id', session)]))
            waiting.settimeout(1)
            with self.assertRaises(socket.timeout, msg='a 65th request was served'):
                waiting.recv(1)
            waiting.settimeout(60)
            self.assertEqual(read_answer(waiting)[0], 200)
            for s in held:
                self.assertEqual(read_answer(s)[0], 200)
                s.close()

    def test_refusals_come_as_soon_as_the_head_is_read(self):
        # Each request announces a body it never sends: a refusal that waited for the body
        # would come only after the 60 s the server gives a body here.
        with Host(KL_CONTROL_REQUEST_MS=60000, KL_CONTROL_HEAD_MS=1000) as host:
            c = Client(host)
            port = host.port
            rows = [
                # (why, head, status or None for closed unanswered, at least, at most) in seconds
                ('no token', declaring(c.build(token=None), MIB4), 401, 0, 2),
                ('no token and a body one past the limit', declaring(c.build(token=None), MIB4 + 1), 413, 0, 2),
                ('a wrong token', declaring(c.build(token='Bearer ' + 'x' * 43), MIB4), 401, 0, 2),
                ('a wrong host', declaring(c.build(host='example.com:%d' % port), MIB4), 403, 0, 2),
                ('an origin', declaring(c.build(headers=[('Origin', 'null')]), MIB4), 403, 0, 2),
                ('a wrong path', declaring(c.build(target='/x'), MIB4), 404, 0, 2),
                ('a head never finished', b'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n' % port, None, 1, 5),
            ]
            for why, head, status, least, most in rows:
                sock = socket.create_connection(('127.0.0.1', port), timeout=60)
                began = time.monotonic()
                sock.sendall(head)
                got = read_answer(sock)[0] if status else None
                self.assertTrue(closed_unanswered(sock), why)
                took = time.monotonic() - began
                print('%s: %s after %.3f s' % (why, got or 'closed', took))
                self.assertEqual(got, status, why)
                self.assertGreaterEqual(took, least, why)
                self.assertLess(took, most, why)
                sock.close()
            self.assertEqual(c.initialize() is not None, True, 'the server serves on')

    def test_a_page_that_never_answers(self):
        with Host(KL_CONTROL_HUB_WAIT_MS=200) as host:
            c = Client(host)
            session = c.initialize()
            status, headers, body = c.in_session(session, {'jsonrpc': '2.0', 'id': 4, 'method': 'never'})
            self.assertEqual(json.loads(body), error_body(-32603, 'Internal error', 4))

    def test_no_hub_window(self):
        with Host() as host:
            c = Client(host)
            session = c.initialize()
            open(host.no_hub, 'w').close()
            status, headers, body = c.in_session(session, {'jsonrpc': '2.0', 'id': 4, 'method': 'echo'})
            self.assertEqual((status, json.loads(body)), (200, error_body(-32603, 'Internal error', 4)))
            self.assertEqual(c.in_session(session, {'jsonrpc': '2.0', 'method': 'echo'})[0], 202)

    def test_stop_closes_the_listener_and_lets_taken_requests_finish(self):
        with Host() as host:
            c = Client(host)
            session = c.initialize()
            sock = socket.create_connection(('127.0.0.1', host.port), timeout=60)
            sock.sendall(c.build(body={'jsonrpc': '2.0', 'id': 8, 'method': 'late'},
                                 headers=[('Mcp-Session-Id', session)]))
            # The request is taken once the page has it.
            while not any('"late"' in s for s in host.page_steps()):
                threading.Event().wait(0.01)
            self.assertEqual(host.command('kl_control_stop'), 'null')
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(('127.0.0.1', host.port), timeout=60)
            status, headers, body = read_answer(sock)
            self.assertEqual((status, json.loads(body)['result']), (200, 'late'))


if __name__ == '__main__':
    if not HOST_PROGRAM:
        sys.exit('KL_CONTROL_HOST names no program')
    enter_own_network()
    unittest.main()
