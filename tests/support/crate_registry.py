#!/usr/bin/env python3
"""A crates registry for tests and benchmarks, speaking Cargo's sparse index
protocol over HTTPS on loopback.

  crate_registry.py make DIR [--debian SRC]... [--crate FILE]...
      Packs each crate source directory SRC (Debian's registry layout,
      NAME-VERSION with a Cargo.toml) as a .crate, copies each .crate FILE
      (made by `cargo package`), and writes their index lines. With
      --published-checksums, a Debian source's index line carries the
      checksum Debian recorded (crates.io's, as a real lock names it) rather
      than that of the bytes served, so only a copy from Debian matches it.
  crate_registry.py serve DIR --cert CRT --key KEY
      Serves DIR: /index/config.json (its "dl" names this server),
      /index/<prefix>/<name> and /dl/<name>/<version>/download. Prints
      "port N" once listening; each request is appended to DIR/requests.log.
"""
import argparse
import gzip
import hashlib
import http.server
import io
import json
import os
import shutil
import ssl
import sys
import tarfile
import threading
import tomllib


def index_path(name):
    name = name.lower()
    if len(name) <= 2:
        return os.path.join(str(len(name)), name)
    if len(name) == 3:
        return os.path.join("3", name[0], name)
    return os.path.join(name[:2], name[2:4], name)


def dependencies(manifest):
    found = []

    def add(table, kind, target=None):
        for name, spec in (table or {}).items():
            if isinstance(spec, str):
                spec = {"version": spec}
            if "version" not in spec:
                continue  # a path dependency, gone from a published crate
            found.append({
                "name": name,
                "req": spec["version"],
                "features": spec.get("features", []),
                "optional": spec.get("optional", False),
                "default_features": spec.get(
                    "default-features", spec.get("default_features", True)),
                "target": target,
                "kind": kind,
                "registry": None,
                "package": spec.get("package"),
            })

    for key, kind in (("dependencies", "normal"), ("dev-dependencies", "dev"),
                      ("build-dependencies", "build")):
        add(manifest.get(key), kind)
        for target, tables in manifest.get("target", {}).items():
            add(tables.get(key), kind, target)
    return found


def add_to_index(directory, crate_bytes, manifest_text, checksum=None):
    manifest = tomllib.loads(manifest_text)
    package = manifest["package"]
    name, version = package["name"], package["version"]
    line = {
        "name": name,
        "vers": version,
        "deps": dependencies(manifest),
        "cksum": checksum or hashlib.sha256(crate_bytes).hexdigest(),
        "features": manifest.get("features", {}),
        "yanked": False,
    }
    if "links" in package:
        line["links"] = package["links"]
    download = os.path.join(directory, "dl", name, version, "download")
    os.makedirs(os.path.dirname(download), exist_ok=True)
    with open(download, "wb") as out:
        out.write(crate_bytes)
    entry = os.path.join(directory, "index", index_path(name))
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    with open(entry, "a") as out:
        out.write(json.dumps(line) + "\n")
    print(f"{name} {version} {line['cksum']}")


def pack(source):
    """A .crate of a source directory, the same bytes on every run."""
    top = os.path.basename(os.path.normpath(source))
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for root, dirs, files in os.walk(source):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                relative = os.path.relpath(path, source)
                if relative == ".cargo-checksum.json" or os.path.islink(path):
                    continue
                info = tar.gettarinfo(path, os.path.join(top, relative))
                info.mtime, info.uid, info.gid = 0, 0, 0
                info.uname = info.gname = ""
                with open(path, "rb") as contents:
                    tar.addfile(info, contents)
    return gzip.compress(data.getvalue(), mtime=0)


def make(arguments):
    os.makedirs(os.path.join(arguments.dir, "index"), exist_ok=True)
    for source in arguments.debian:
        checksum = None
        if arguments.published_checksums:
            with open(os.path.join(source, ".cargo-checksum.json")) as record:
                checksum = json.load(record).get("package")
        with open(os.path.join(source, "Cargo.toml")) as manifest:
            add_to_index(arguments.dir, pack(source), manifest.read(),
                         checksum)
    for crate in arguments.crate:
        with open(crate, "rb") as contents:
            crate_bytes = contents.read()
        with tarfile.open(fileobj=io.BytesIO(crate_bytes)) as tar:
            member = next(m for m in tar.getmembers()
                          if m.name.count("/") == 1 and
                          m.name.endswith("/Cargo.toml"))
            manifest = tar.extractfile(member).read().decode()
        add_to_index(arguments.dir, crate_bytes, manifest)


def serve(arguments):
    root = os.path.abspath(arguments.dir)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def reply(self, status, body, kind="application/octet-stream"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            path = self.path.split("?")[0]
            if path == "/index/config.json":
                port = self.server.server_address[1]
                config = {"dl": f"https://127.0.0.1:{port}/dl", "api": None}
                return self.reply(200, json.dumps(config).encode(),
                                  "application/json")
            local = os.path.normpath(os.path.join(root, path.lstrip("/")))
            if (not local.startswith(root + os.sep) or
                    not os.path.isfile(local) or path.endswith(".log")):
                return self.reply(404, b"not found\n", "text/plain")
            with open(local, "rb") as contents:
                self.reply(200, contents.read())

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    making = commands.add_parser("make")
    making.add_argument("dir")
    making.add_argument("--debian", action="append", default=[])
    making.add_argument("--crate", action="append", default=[])
    making.add_argument("--published-checksums", action="store_true")
    serving = commands.add_parser("serve")
    serving.add_argument("dir")
    serving.add_argument("--cert", required=True)
    serving.add_argument("--key", required=True)
    arguments = parser.parse_args()
    make(arguments) if arguments.command == "make" else serve(arguments)


if __name__ == "__main__":
    sys.exit(main())
