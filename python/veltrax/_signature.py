"""Signatures of the native functions for ``inspect``-style introspection.

``inspect.signature`` cannot read functions of the native module (they carry no
``__text_signature__`` and accept no ``__signature__``); :func:`signature` builds the same
:class:`inspect.Signature` from the signature texts the binding layer records for each overload.
"""
from __future__ import annotations

import ast
import inspect
import re
from collections.abc import Callable
from typing import Any

__all__ = ["signature", "signatures"]

_DEF = re.compile(r"^def\s+\w+\((?P<params>.*)\)(?:\s*->\s*(?P<ret>.+))?$", re.S)
_PLACEHOLDER = re.compile(r"^\\(\d+)$")


class _Default:
    """A default value shown as its source text (when it is not a Python literal)."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


def _split_top_level(text: str) -> list[str]:
    """Splits at commas outside brackets and string literals."""
    parts: list[str] = []
    depth, quote, start = 0, "", 0
    for i, c in enumerate(text):
        if quote:
            if c == quote and text[i - 1] != "\\":
                quote = ""
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def _default(text: str, defaults: tuple[Any, ...] | None) -> Any:
    m = _PLACEHOLDER.match(text)
    if m and defaults is not None:
        return defaults[int(m.group(1))]
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return _Default(text)


def _parse(text: str, defaults: tuple[Any, ...] | None) -> inspect.Signature:
    m = _DEF.match(text.strip())
    if m is None:
        raise ValueError(f"not a signature text: {text!r}")
    kind: inspect._ParameterKind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    params: list[inspect.Parameter] = []
    for item in _split_top_level(m.group("params")):
        if item == "/":
            params = [p.replace(kind=inspect.Parameter.POSITIONAL_ONLY) for p in params]
            continue
        if item == "*":
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        head, _, default = (s.strip() for s in item.partition("="))
        name, _, annotation = (s.strip() for s in head.partition(":"))
        pkind: inspect._ParameterKind = kind
        if name.startswith("**"):
            name, pkind = name[2:], inspect.Parameter.VAR_KEYWORD
        elif name.startswith("*"):
            name, pkind, kind = name[1:], inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.KEYWORD_ONLY
        params.append(inspect.Parameter(
            name, pkind, default=_default(default, defaults) if default else inspect.Parameter.empty,
            annotation=annotation or inspect.Parameter.empty))
    ret = m.group("ret")
    return inspect.Signature(params, return_annotation=ret.strip() if ret else inspect.Signature.empty)


def signatures(func: Callable[..., Any]) -> list[inspect.Signature]:
    """The signature of every overload of ``func`` (a native function or method, or any callable)."""
    records = getattr(func, "__nb_signature__", None)
    if records is None:
        return [inspect.signature(func)]
    return [_parse(text, defaults) for text, _doc, defaults in records]


def signature(func: Callable[..., Any]) -> inspect.Signature:
    """Like :func:`inspect.signature`, also for the functions of the native module (their first
    overload; see :func:`signatures` for all)."""
    return signatures(func)[0]
