# A stand-in for calendar servers that answer sync-collection otherwise than the test server,
# in front of it. It serves on a listening socket the test made and passes by number, and
# forwards every other request as it is. Run with /usr/bin/python3.
#   FD UPSTREAM cut N   answers sync-collection with at most N items at a time: the rest
#                       follows from the token it gives with a 507 for the collection itself
#                       (RFC 6578 3.6)
#   FD UPSTREAM nosync  answers sync-collection with 501, as a server without it does
#   FD UPSTREAM refuse METHOD PART STATUS [METHOD PART STATUS ...] [nosync]
#                       answers STATUS (with no body) to every METHOD request whose path
#                       contains PART: one calendar or item a server refuses or fails on;
#                       with nosync, sync-collection too as in the mode nosync
import http.client
import http.server
import re
import socket
import sys
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

DAV = "{DAV:}"
ET.register_namespace("D", "DAV:")


class Proxy:
    def __init__(self, upstream, mode, limit, refused=None):
        url = urllib.parse.urlsplit(upstream)
        self.host, self.port = url.hostname, url.port
        self.mode, self.limit = mode, limit
        self.refused = refused or []  # (method, path part, status)s in the mode refuse
        self.nosync = mode == "nosync"
        self.pending = {}  # a token this stand-in gave: the responses still to come, the real token
        self.lock = threading.Lock()

    def page(self, path, responses, token):
        """The answer with the first `limit` responses; the rest kept under a new token."""
        root = ET.Element(DAV + "multistatus")
        if len(responses) > self.limit:
            more = token + "-more-" + uuid.uuid4().hex
            with self.lock:
                self.pending[more] = (responses[self.limit:], token)
            responses = responses[:self.limit]
            cut = ET.Element(DAV + "response")
            ET.SubElement(cut, DAV + "href").text = path
            ET.SubElement(cut, DAV + "status").text = "HTTP/1.1 507 Insufficient Storage"
            error = ET.SubElement(cut, DAV + "error")
            ET.SubElement(error, DAV + "number-of-matches-within-limits")
            responses = responses + [cut]
            token = more
        root.extend(responses)
        ET.SubElement(root, DAV + "sync-token").text = token
        return ET.tostring(root, xml_declaration=True, encoding="utf-8")


def handler(proxy):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, headers, data):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def forward(self, body):
            connection = http.client.HTTPConnection(proxy.host, proxy.port)
            headers = {name: value for name, value in self.headers.items()
                       if name.lower() not in ("host", "content-length", "connection",
                                                   "accept-encoding")}
            connection.request(self.command, self.path, body=body, headers=headers)
            answer = connection.getresponse()
            data = answer.read()
            kept = [(name, value) for name, value in answer.getheaders()
                    if name.lower() not in ("content-length", "transfer-encoding", "connection")]
            connection.close()
            return answer.status, kept, data

        def sync(self, body):
            if proxy.nosync:
                return self.reply(501, [], b"")
            asked = re.search(rb"sync-token>([^<]*)<", body)
            token = asked.group(1).decode() if asked else ""
            with proxy.lock:
                rest = proxy.pending.pop(token, None)
            if rest is not None:
                data = proxy.page(self.path, rest[0], rest[1])
                return self.reply(207, [("Content-Type", "application/xml; charset=utf-8")], data)
            status, headers, data = self.forward(body)
            if status != 207:
                return self.reply(status, headers, data)
            root = ET.fromstring(data)
            data = proxy.page(self.path, root.findall(DAV + "response"),
                              root.findtext(DAV + "sync-token", ""))
            return self.reply(207, headers, data)

        def any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            for method, part, status in proxy.refused:
                if self.command == method and part in self.path:
                    return self.reply(status, [], b"")
            if ((proxy.mode == "cut" or proxy.nosync) and self.command == "REPORT" and body
                    and b"sync-collection" in body):
                return self.sync(body)
            self.reply(*self.forward(body))

        do_GET = do_PUT = do_DELETE = do_PROPFIND = do_PROPPATCH = do_REPORT = any
        do_MKCALENDAR = do_MOVE = do_OPTIONS = do_HEAD = any

    return Handler


def main():
    fd, upstream, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    limit = int(sys.argv[4]) if mode == "cut" else 0
    rules = sys.argv[4:] if mode == "refuse" else []
    nosync = "nosync" in rules
    rules = [rule for rule in rules if rule != "nosync"]
    refused = [(rules[i], rules[i + 1], int(rules[i + 2])) for i in range(0, len(rules) - 2, 3)]
    proxy = Proxy(upstream, mode, limit, refused)
    proxy.nosync = proxy.nosync or nosync
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(proxy),
                                             bind_and_activate=False)
    server.socket = socket.socket(fileno=fd)
    server.serve_forever()


if __name__ == "__main__":
    main()
