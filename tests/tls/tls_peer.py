#!/usr/bin/env python3
"""An independent TLS peer for the TLS tests, built on Python's ssl module.

client HOST PORT [options]: handshake, send b"hello", read 5 bytes back, print one JSON line.
server CERT KEY: listen on 127.0.0.1, print the port, accept one client, echo 5 bytes,
print one JSON line.
"""
import argparse
import json
import socket
import ssl
import sys


def facts(tls):
    return {
        "cipher": tls.cipher()[0],
        "version": tls.version(),
        "alpn": tls.selected_alpn_protocol() or "",
    }


def read_exact(tls, n):
    data = b""
    while len(data) < n:
        chunk = tls.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def client(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if args.max12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.max11:
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    if args.alpn:
        ctx.set_alpn_protocols(args.alpn.split(","))
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    try:
        with socket.create_connection((args.host, args.port), timeout=10) as raw:
            with ctx.wrap_socket(raw) as tls:
                tls.sendall(b"hello")
                out = facts(tls)
                out["echo"] = read_exact(tls, 5).decode()
                out["ok"] = True
    except (OSError, ssl.SSLError) as e:
        out = {"ok": False, "error": str(e)}
    print(json.dumps(out), flush=True)


def server(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["bep/1.0"])
    with socket.create_server(("127.0.0.1", 0)) as srv:
        srv.settimeout(10)
        print(srv.getsockname()[1], flush=True)
        raw, _ = srv.accept()
        try:
            with ctx.wrap_socket(raw, server_side=True) as tls:
                data = read_exact(tls, 5)
                tls.sendall(data)
                out = facts(tls)
                out["ok"] = True
        except (OSError, ssl.SSLError) as e:
            out = {"ok": False, "error": str(e)}
    print(json.dumps(out), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    c = sub.add_parser("client")
    c.add_argument("host")
    c.add_argument("port", type=int)
    c.add_argument("--max12", action="store_true")
    c.add_argument("--max11", action="store_true")
    c.add_argument("--ciphers")
    c.add_argument("--alpn")
    c.add_argument("--cert")
    c.add_argument("--key")
    s = sub.add_parser("server")
    s.add_argument("cert")
    s.add_argument("key")
    args = p.parse_args()
    client(args) if args.mode == "client" else server(args)


if __name__ == "__main__":
    sys.exit(main())
