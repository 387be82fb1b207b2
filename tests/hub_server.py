"""A model hub on the loopback for tests, answering the download requests of huggingface_hub
(HEAD, then GET, of /<owner>/<repo>/resolve/<revision>/<path>) from a folder laid out as
<root>/<owner>/<repo>/<revision>/<path>, with the hub's error codes for a missing repository,
revision or file, and for a gated repository (one holding a file "gated")."""

import hashlib
import http.server
import os
import re
import threading
import urllib.parse

_RESOLVE = re.compile(r"/([^/]+)/([^/]+)/resolve/([^/]+)/(.+)")


def commit_of(revision):
    """The 40-digit commit id the hub reports for a revision."""
    return hashlib.sha1(revision.encode()).hexdigest()


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        match = _RESOLVE.fullmatch(urllib.parse.unquote(urllib.parse.urlsplit(self.path).path))
        if not match:
            return self.refuse(None)
        owner, repo, revision, path = match.groups()
        repo_dir = os.path.join(self.server.root, owner, repo)
        if not os.path.isdir(repo_dir):
            return self.refuse("RepoNotFound")
        if os.path.exists(os.path.join(repo_dir, "gated")):
            return self.refuse("GatedRepo")
        if not os.path.isdir(os.path.join(repo_dir, revision)):
            return self.refuse("RevisionNotFound")
        file = os.path.join(repo_dir, revision, path)
        if ".." in path.split("/") or not os.path.isfile(file):
            return self.refuse("EntryNotFound", commit_of(revision))
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("X-Repo-Commit", commit_of(revision))
        self.send_header("ETag", '"' + hashlib.sha256(data).hexdigest() + '"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def refuse(self, code, commit=None):
        self.send_response(404)
        if code:
            self.send_header("X-Error-Code", code)
        if commit:
            self.send_header("X-Repo-Commit", commit)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class HubServer:
    """with HubServer(root) as hub: hub.endpoint is the HF_ENDPOINT to use."""

    def __init__(self, root):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.root = root
        self.endpoint = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def hub_environment(endpoint, cache):
    """os.environ without the machine's hub settings and token, downloading from endpoint into cache."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGINGFACE_"))}
    env.update(HF_ENDPOINT=endpoint, HF_HUB_CACHE=cache, HF_HOME=os.path.join(cache, "home"),
               HF_HUB_DISABLE_TELEMETRY="1")
    return env
