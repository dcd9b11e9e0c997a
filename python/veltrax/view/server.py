"""Serving the viewer: a local Bokeh server (through Panel) over the files given at start."""
from __future__ import annotations

import os
import threading
import webbrowser
from collections.abc import Iterable
from typing import Any

import importlib

from veltrax.view.acquisition import Catalog, Library
from veltrax.view.app import ViewerApp

LOOPBACK = "127.0.0.1"
pn: Any = importlib.import_module("panel")  # loosely annotated: used through Any


def make_server(paths: Iterable[str | os.PathLike[str]], *, port: int = 5006, host: str = LOOPBACK) -> Any:
    """A started-but-not-running server for the files and folders ``paths`` (the page can open
    nothing else), listening on ``host``:``port``. Run it with ``server.io_loop.start()``."""
    library = Library(Catalog(paths))
    pn.extension(notifications=False)

    def page() -> Any:
        app = ViewerApp(library)
        def closed(context: Any) -> None:
            if app.acq is not None:
                library.release(app.acq)

        pn.state.on_session_destroyed(closed)
        return app.layout

    origins = [f"{host}:{port}", f"localhost:{port}", f"127.0.0.1:{port}"]
    if host in ("0.0.0.0", "::", ""):
        origins = ["*"]  # every address of the machine was asked for: pages may come by any name
    return pn.serve({"/": page}, port=port, address=host, websocket_origin=origins, show=False, start=False,
                    title="veltrax view", threaded=False, print_url=False)


def url_of(host: str, port: int) -> str:
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"


def serve(paths: Iterable[str | os.PathLike[str]], *, port: int = 5006, host: str = LOOPBACK,
          browser: bool = True) -> None:
    """Serves the viewer until interrupted, printing its address (and opening it in a browser)."""
    server = make_server(paths, port=port, host=host)
    url = url_of(host, server.port or port)
    print(f"veltrax view: serving on {url} (Ctrl-C stops)", flush=True)
    if browser:
        threading.Timer(0.5, lambda: webbrowser.open(url)).start()
    server.start()
    try:
        server.io_loop.start()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
