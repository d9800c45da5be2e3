"""The ``tarnel`` command: key generation, stream encryption and decryption,
and inspection of keys and streams.

Every failure ends with one line ``tarnel: error: ...`` on stderr and a
non-zero exit status: 2 for a usage error, 1 for anything else (130 when
interrupted, 128 + N after signal N), and 3 with a warning when an output is
in place but could not be made durable. ``-`` or an absent path means stdin
or stdout, so the command works in pipes. Output files appear whole or not
at all, and an existing file is replaced only with ``--force``.
"""

from __future__ import annotations

import argparse
import base64
import getpass
import hashlib
import io
import os
import re
import shutil
import signal
import stat
import sys
import textwrap
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from types import FrameType
from typing import IO, TYPE_CHECKING, NoReturn, Optional, cast

from .. import _formats, _tarnel_fileio, armor, keyfile, pkcs, streaming, xwing
from .._files import OutputFile, OutputNotDurableError, close_input
from .._wipe import wipe_bytes
from .._formats import LEVELS
from ..keyfile import (
    BLOB_MAGIC,
    JSON_PUBLIC_KEY_FIELD,
    PUBLIC_PEM_HEADER,
    SECRET_PEM_FOOTER,
    SECRET_PEM_HEADER,
)
from .._tarnel_core import (
    DecryptionError,
    InvalidParameterError,
    KeySerializationError,
    SecurityLevel,
    TarnelError,
    deserialize_public_key,
    generate_keypair,
    load_public_key_json,
    load_public_key_pem,
    load_secret_key_pem,
    load_secret_key_raw,
    serialize_public_key,
)

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer

PROG = "tarnel"
PASSWORD_ENV = "TARNEL_PASSWORD"
PROGRESS_THRESHOLD = 16 * 1024 * 1024


class CliError(Exception):
    """A failure reported as one message line and an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------------------
# Small helpers


def _level(value: Optional[int]) -> Optional[SecurityLevel]:
    if value is None:
        return None
    return _formats.level_object(value)


def _level_name(level: SecurityLevel | int) -> str:
    return f"ML-KEM-{int(level)}"


def _fingerprint(public_key: bytes) -> str:
    """SHA3-256 of the public key in hexadecimal, all 256 bits, in groups
    of four digits for reading aloud (a shorter prefix would make a second
    key with the same fingerprint affordable)."""
    digest = hashlib.sha3_256(public_key).hexdigest()
    return " ".join(digest[i : i + 4] for i in range(0, len(digest), 4))


def _is_stdio(path: Optional[str]) -> bool:
    return path is None or path == "-"


def _read_key_file(path: str) -> bytes:
    if path == "-":
        raise CliError("a key file cannot be read from stdin", 2)
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 20)
    except OSError as e:
        raise CliError(f"cannot read key file {_shown_path(path)}: {e.strerror}") from None
    return data


def _as_text(data: bytes) -> Optional[str]:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


# ---------------------------------------------------------------------------
# Keys


def load_recipient_key(
    arg: str, level: Optional[SecurityLevel] = None
) -> tuple[bytes, SecurityLevel]:
    """The public key named by ``-r``: a key file, or the key text itself.

    A file may hold a public key block, a JSON document, Base64 text or an
    X.509 SubjectPublicKeyInfo key (PEM or DER); the argument itself may be
    any of the text forms. The level is taken from the document or the key's
    length; ``level``, when given, must agree with it. Key text that is not
    a public key is never quoted in the error (it may be a secret key).
    """
    if arg != "-" and not os.path.lexists(arg):
        if _is_xwing_public(arg.encode("utf-8", "replace")):
            raise CliError(f"-r: the recipient is an X-Wing public key: {XWING_NOT_STREAM}")
        try:
            key = _public_key_from_text(arg, "")
            return key, _checked_level(key, level, "the recipient key text")
        except CliError as e:
            reason = str(e).lstrip(": ")
            if reason.startswith("not a public key file"):
                reason = "expected a public key block, a JSON document or Base64 text"
        if _is_secret_key_text(arg):
            raise CliError(
                "-r: the recipient given is a secret key (not shown); give its "
                f"public key instead ({PROG} pubkey prints it)"
            )
        if reason.startswith("holds a secret key"):  # a label or header only
            reason = "it names a secret key; encrypt needs the recipient's public key"
        shown = _shown_argument(arg)
        if shown is None:
            raise CliError(
                f"-r: the recipient given ({len(arg)} characters, not shown) is "
                f"neither a readable key file nor public key text ({reason})"
            )
        raise CliError(
            f"-r {shown}: neither a readable key file (No such file or "
            f"directory) nor public key text ({reason})"
        )
    data = _read_key_file(arg)
    if _is_xwing_public(data):
        raise CliError(f"{arg}: holds an X-Wing public key: {XWING_NOT_STREAM}")
    text = _as_text(data)
    if text is None:
        if data[:1] == b"\x30":  # DER: SubjectPublicKeyInfo
            try:
                key = pkcs.load_public_key_spki(data)[0]
            except KeySerializationError as e:
                raise CliError(f"{arg}: {e}") from None
            return key, _checked_level(key, level, arg)
        raise CliError(f"{arg}: not a public key file (binary data)")
    key = _public_key_from_text(text, arg)
    return key, _checked_level(key, level, arg)


# The most of an argument a message quotes; key text is always longer.
_SHOWN_MAX = 255
# An argument made only of Base64 (either alphabet) or hexadecimal digits:
# 11 of them can carry 8 bytes of a key.
_KEY_LIKE = re.compile(r"[A-Za-z0-9+/=]{11,}|[A-Za-z0-9_=-]{11,}")


def _shown_argument(arg: str) -> Optional[str]:
    """``arg`` when a message may quote it, None when it must not.

    Quoted are only file names: at most 255 printable characters, without
    white space, and not made wholly of Base64 or hexadecimal digits. Key
    text (a secret key in any encoding, or a part of one long enough to
    matter) is never quoted.
    """
    if (
        len(arg) > _SHOWN_MAX
        or not arg.isprintable()
        or any(c.isspace() for c in arg)
        or _KEY_LIKE.fullmatch(arg)
    ):
        return None
    return arg


def _shown_path(path: str) -> str:
    """A path for a message: itself, or its length when it may be key text."""
    shown = _shown_argument(path)
    return shown if shown is not None else f"(a name of {len(path)} characters, not shown)"


def _is_secret_key_text(text: str) -> bool:
    """Whether ``text`` is recognisably a secret key: a key file, an
    encrypted or PKCS#8 block, or the raw secret key, a wrapped blob or
    PKCS#8 DER in standard or URL-safe Base64 or in hexadecimal (alone, or
    as a string in a JSON document)."""
    if text.lstrip().startswith("ML-KEM-Key-File:") or SECRET_PEM_HEADER in text:
        return True
    label = pkcs.pem_label(text)
    if label is not None and "PRIVATE KEY" in label:
        return True
    candidates = [text.strip()]
    candidates += re.findall(r'"([^"]{64,})"', text)
    for candidate in candidates:
        compact = "".join(candidate.split())
        for data in _decodings(compact):
            try:
                if _is_secret_key_bytes(data):
                    return True
            finally:
                wipe_bytes(data)
    return False


def _decodings(text: str) -> list[bytes]:
    """``text`` decoded as hexadecimal, standard and URL-safe Base64 (each
    that applies, padding optional)."""
    out = []
    if re.fullmatch(r"(?:[0-9a-fA-F]{2})+", text):
        out.append(bytes.fromhex(text))
    padded = text.rstrip("=") + "=" * (-len(text.rstrip("=")) % 4)
    for alphabet, decode in (("+/", base64.b64decode), ("-_", base64.urlsafe_b64decode)):
        if re.fullmatch(f"[A-Za-z0-9{re.escape(alphabet)}]*=*", text):
            try:
                out.append(decode(padded))
            except ValueError:
                pass
    return out


def _is_secret_key_bytes(data: bytes) -> bool:
    if len(data) in _formats.SECRET_KEY_LEN.values() or data.startswith(BLOB_MAGIC):
        return True
    if data[:1] != b"\x30":
        return False
    try:
        secret_key, _ = pkcs.load_secret_key_pkcs8(data)
    except (TarnelError, ValueError, TypeError):
        return False
    wipe_bytes(secret_key)
    return True


def _checked_level(
    key: bytes, level: Optional[SecurityLevel], where: str
) -> SecurityLevel:
    try:
        return streaming.public_key_level(key, level)
    except TarnelError as e:
        # A key of another level than --level says is a contradiction in
        # the command (a usage error); a key of no level is a bad key.
        status = 1
        if level is not None:
            try:
                streaming.public_key_level(key, None)
                status = 2
            except TarnelError:
                pass
        raise CliError(f"{where}: {e}", status) from None


def _public_key_from_text(text: str, where: str) -> bytes:
    """A public key from any of its text forms."""
    try:
        if PUBLIC_PEM_HEADER in text:
            return _load_public_pem_any_level(text)
        label = pkcs.pem_label(text)
        if label == "PUBLIC KEY":
            return pkcs.load_public_key_spki(text)[0]
        if JSON_PUBLIC_KEY_FIELD in text:
            return load_public_key_json(text.strip())[0]
        if label is not None and "PRIVATE KEY" in label or text.startswith(
            "ML-KEM-Key-File:"
        ):
            raise CliError(
                f"{where} holds a secret key; encrypt needs the recipient's "
                "public key"
            )
        return _load_public_b64_any_level(text, where)
    except (KeySerializationError, InvalidParameterError) as e:
        raise CliError(f"{where}: {e}") from None


def _load_public_pem_any_level(text: str) -> bytes:
    last: Optional[InvalidParameterError] = None
    for value in LEVELS:
        try:
            return load_public_key_pem(text, _formats.level_object(value))
        except InvalidParameterError as e:
            last = e
    assert last is not None
    raise InvalidParameterError(
        "the public key block holds no ML-KEM-512, -768 or -1024 key"
    ) from last


def _load_public_b64_any_level(text: str, where: str) -> bytes:
    for value in LEVELS:
        try:
            return deserialize_public_key(text, _formats.level_object(value))
        except InvalidParameterError:
            continue
        except TarnelError:
            break
    raise CliError(
        f"{where}: not a public key file (expected a public key block, "
        "a JSON public key document or Base64 text)"
    )


def _warn(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: warning: {message}\n")
        sys.stderr.flush()
    except OSError:
        pass


def _xwing_pkcs8_seed(data: bytes) -> Optional[bytes]:
    """The seed of X-Wing PKCS#8 (PEM or DER), or None for anything else."""
    text = _as_text(data)
    if not (data[:1] == b"\x30" or (text is not None and pkcs.pem_label(text) == "PRIVATE KEY")):
        return None
    try:
        return pkcs.load_xwing_private_key_pkcs8(text if text is not None else data)
    except KeySerializationError:
        return None


def _xwing_key_file(data: bytes) -> Optional[bytes]:
    """The X-Wing key file in ``data`` (alone, or after the public key as
    keygen writes both to standard output), or None."""
    start = data.find(b"\nX-Wing-Key-File:")
    if start >= 0 and not data.startswith(b"X-Wing-Key-File:"):
        data = data[start + 1 :]
    return data if keyfile.key_file_type(data) == "X-Wing" else None


def _is_xwing_secret(data: bytes) -> bool:
    if _xwing_key_file(data) is not None:
        return True
    seed = _xwing_pkcs8_seed(data)
    if seed is None:
        return False
    wipe_bytes(seed)
    return True


def _load_xwing_identity(path: str, password: "_Password") -> Optional[bytes]:
    """The seed of an X-Wing key file or X-Wing PKCS#8 file, None when
    ``path`` holds something else (read on as an ML-KEM key)."""
    data = _read_key_file(path)
    key_file = _xwing_key_file(data)
    if key_file is not None:
        _warn_permissions(path)
        try:
            return keyfile.load_xwing_key_text(key_file, password.get(f"Password for {path}: "))
        except DecryptionError:
            raise CliError(f"{path}: wrong password, or the secret key file is damaged") from None
        except TarnelError as e:
            raise CliError(f"{path}: {e}") from None
    seed = _xwing_pkcs8_seed(data)
    if seed is not None:
        _warn(
            f"{path} is an unencrypted PKCS#8 secret key: it is not protected by a "
            "passphrase (keep it private, or store it as a key file)"
        )
        _warn_permissions(path)
    return seed


def _is_xwing_public(data: bytes) -> bool:
    """Whether ``data`` (a file's bytes or the argument's text) is an X-Wing
    public key in one of its forms, or names itself as one."""
    text = _as_text(data)
    if text is None:
        if data[:1] != b"\x30":
            return False
        try:
            pkcs.load_xwing_public_key_spki(data)
            return True
        except KeySerializationError:
            return False
    if keyfile.XWING_PUBLIC_PEM_HEADER in text or (
        JSON_PUBLIC_KEY_FIELD in text and keyfile.XWING_JSON_ALGORITHM in text
    ):
        return True
    try:
        xwing.load_public_key_text(text)
        return True
    except TarnelError:
        return False


def load_identity(
    path: str,
    password: "_Password",
    level: Optional[SecurityLevel] = None,
    warn_unprotected: bool = True,
) -> tuple[bytes, SecurityLevel]:
    """Read a secret key: a key file written by ``keygen`` (stretched, or
    the older unstretched forms), or an unencrypted PKCS#8 file (alone, or
    after the public key block, as ``keygen --unprotected`` prints them). An
    X-Wing key is refused: the stream format has no place for it yet."""
    data = _read_key_file(path)
    if _is_xwing_secret(data):
        raise CliError(f"{path}: {XWING_NOT_STREAM}")
    text = _as_text(data)
    label = pkcs.pem_label(text) if text is not None else None
    start = data.find(b"\n" + _PKCS8_BEGIN)
    if text is not None and PUBLIC_PEM_HEADER in text.split("\n", 1)[0] and start >= 0:
        data, label = data[start + 1 :], "PRIVATE KEY"
    if label == "PRIVATE KEY" or (text is None and data[:1] == b"\x30"):
        loaded = _load_pkcs8(path, data, warn_unprotected)
    elif (text is not None and (text.startswith("ML-KEM-Key-File:") or SECRET_PEM_HEADER in text)) or data.startswith(BLOB_MAGIC):
        loaded = _load_key_file(path, data, password)
    elif label == "ENCRYPTED PRIVATE KEY":
        raise CliError(
            f"{path}: encrypted PKCS#8 is not read here; decrypt it with the "
            "tool that wrote it"
        )
    elif text is not None and (
        PUBLIC_PEM_HEADER in text or JSON_PUBLIC_KEY_FIELD in text or label == "PUBLIC KEY"
    ):
        raise CliError(
            f"{path} holds a public key; decrypt needs the secret key file "
            "written by keygen"
        )
    else:
        raise CliError(f"{path}: not a secret key file")
    secret_key, key_level = loaded
    if level is not None and int(level) != int(key_level):
        raise CliError(
            f"--level {int(level)} contradicts the secret key in {path}, "
            f"which is {_level_name(key_level)}",
            2,
        )
    return secret_key, key_level


_PKCS8_BEGIN = b"-----BEGIN PRIVATE KEY-----"


def _load_pkcs8(path: str, data: bytes, warn: bool = True) -> tuple[bytes, SecurityLevel]:
    try:
        loaded = pkcs.load_secret_key_pkcs8(data)
    except KeySerializationError as e:
        raise CliError(f"{path}: {e}") from None
    if not warn:
        return loaded
    _warn(
        f"{path} is an unencrypted PKCS#8 secret key: it is not protected by a "
        "passphrase (keep it private, or store it as a key file)"
    )
    _warn_permissions(path)
    return loaded


def _load_key_file(
    path: str, data: bytes, password: "_Password"
) -> tuple[bytes, SecurityLevel]:
    _warn_permissions(path)
    # keygen's standard output: the public key, then the key file.
    start = data.find(b"\nML-KEM-Key-File:")
    if start >= 0 and not data.startswith(b"ML-KEM-Key-File:"):
        data = data[start + 1 :]
    try:
        return keyfile.load_secret_key_text(data, password.get(f"Password for {path}: "))
    except DecryptionError:
        raise CliError(
            f"{path}: wrong password, or the secret key file is damaged"
        ) from None
    except TarnelError as e:
        raise CliError(f"{path}: {e}") from None


def _warn_permissions(path: str) -> None:
    warning = keyfile.key_file_permission_warning(path)
    if warning is not None:
        _warn(warning)


class _Password:
    """Where a password comes from: a file, a variable, or the terminal."""

    def __init__(self, args: argparse.Namespace, confirm: bool = False, new: bool = False) -> None:
        # The new passphrase of passwd has options of its own, and never
        # comes from TARNEL_PASSWORD (which gives the current one).
        self._file: Optional[str] = args.new_password_file if new else args.password_file
        self._env: Optional[str] = args.new_password_env if new else args.password_env
        self._default_env: Optional[str] = None if new else PASSWORD_ENV
        self._confirm = confirm

    def get(self, prompt: str) -> bytes:
        if self._file is not None:
            try:
                with open(self._file, "rb") as f:
                    line = f.readline()
            except OSError as e:
                raise CliError(
                    f"cannot read password file {self._file}: {e.strerror}"
                ) from None
            return line.rstrip(b"\r\n")
        if self._env is not None:
            value = os.environ.get(self._env)
            if value is None:
                raise CliError(f"environment variable {self._env} is not set", 2)
            return os.fsencode(value)
        value = os.environ.get(self._default_env) if self._default_env else None
        if value is not None:
            return os.fsencode(value)
        return self._prompt(prompt)

    def _prompt(self, prompt: str) -> bytes:
        if not _has_terminal():
            raise CliError(
                "no password given and no terminal to ask for one: use "
                f"--password-file, --password-env or {PASSWORD_ENV}",
                2,
            )
        try:
            first = getpass.getpass(prompt)
            if self._confirm and getpass.getpass("Repeat the password: ") != first:
                raise CliError("the passwords do not match")
        except EOFError:
            # Ctrl-D at the prompt: the user declined to give one.
            _newline_on_terminal()
            raise CliError("no password given (end of input at the prompt)") from None
        return first.encode("utf-8")


def _newline_on_terminal() -> None:
    """End the prompt's line, so the error starts on a line of its own."""
    try:
        with open("/dev/tty", "w") as tty:
            tty.write("\n")
    except OSError:
        pass


def _has_terminal() -> bool:
    try:
        with open("/dev/tty", "rb"):
            return True
    except OSError:
        return sys.stdin.isatty()


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """A progress line on stderr, shown for large inputs on a terminal."""

    def __init__(self, label: str, enabled: bool) -> None:
        self.label = label
        self.enabled = enabled
        self.shown = False
        self._last = 0.0

    def __call__(self, done: int, total: Optional[int]) -> None:
        if not self.enabled:
            return
        big = (total or 0) >= PROGRESS_THRESHOLD or done >= PROGRESS_THRESHOLD
        now = time.monotonic()
        final = total is not None and done >= total
        if not big or (now - self._last < 0.1 and not final):
            return
        self._last = now
        mib = done / 1048576
        if total:
            pct = 100 * done // total
            line = f"{self.label}: {mib:.1f} / {total / 1048576:.1f} MiB ({pct}%)"
        else:
            line = f"{self.label}: {mib:.1f} MiB"
        sys.stderr.write("\r" + line + "\x1b[K")
        sys.stderr.flush()
        self.shown = True

    def finish(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = False


# ---------------------------------------------------------------------------
# Commands


# The output files of the running command (main() reports those in place
# when a signal ends it), and those committed but not made durable.
_OUTPUTS: list[OutputFile] = []
_NOT_DURABLE: list[str] = []
NOT_DURABLE_STATUS = 3


def _open_output(path: str, force: bool, secret: bool = False) -> OutputFile:
    """The output file at ``path``; an existing file only with ``force``."""
    try:
        out = OutputFile(path, replace=force, secret=secret)
    except FileExistsError:
        raise CliError(f"{path} exists (use --force to replace it)") from None
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None
    _OUTPUTS.append(out)
    return out


def _close_output(out: OutputFile) -> None:
    """Close ``out``, naming in a warning a hidden name of its data that
    could not be removed (a second fault of the disk)."""
    out.close()
    left, out.left_behind = out.left_behind, None
    if left is not None:
        _warn(f"a temporary file of {out.path} could not be removed: it is still at {left}")


def _commit(out: OutputFile) -> None:
    """Put ``out`` in place. When it is in place but could not be made
    durable, say so and go on: the command then ends with status 3."""
    try:
        out.commit()
    except FileExistsError:
        raise CliError(f"{out.path} exists (use --force to replace it)") from None
    except OutputNotDurableError as e:
        _warn(
            f"{out.path} is complete and in place, but could not be made durable: "
            f"{e.strerror or e} (a crash may still lose it)"
        )
        _NOT_DURABLE.append(out.path)


def _stopped(what: str) -> str:
    """The message for a command stopped by a signal, naming the outputs it
    had already put in place."""
    placed = [out.path for out in _OUTPUTS if out.atomic and out.in_place()]
    if not placed:
        return what
    verb = "is" if len(placed) == 1 else "are"
    return f"{what}; {' and '.join(placed)} {verb} already complete and in place"


KEY_TYPES = ("xwing", "mlkem512", "mlkem768", "mlkem1024")
# The message for an X-Wing key where the stream format needs an ML-KEM one.
XWING_NOT_STREAM = (
    "X-Wing keys are not used by the stream format yet; use tarnel.hpke from Python"
)


def _keygen_type(args: argparse.Namespace) -> tuple[bool, SecurityLevel]:
    """(whether the key is X-Wing, the ML-KEM level otherwise) from --type
    and --level; a contradiction between them is a usage error."""
    key_type = getattr(args, "type", None)
    if key_type == "xwing":
        if args.level is not None:
            raise CliError("--level applies to ML-KEM keys, not to --type xwing", 2)
        return True, SecurityLevel.ML_KEM_768
    if key_type is not None:
        value = int(key_type[len("mlkem"):])
        if args.level is not None and args.level != value:
            raise CliError(f"--type {key_type} contradicts --level {args.level}", 2)
        return False, _formats.level_object(value)
    return False, _level(args.level) or SecurityLevel.ML_KEM_768


def _cmd_keygen(args: argparse.Namespace) -> int:
    is_xwing, level = _keygen_type(args)
    if args.output is not None and args.output != "-":
        pub_path = args.output + ".pub"
        key_path = args.output + ".key"
        if not args.force:
            for p in (pub_path, key_path):
                if os.path.lexists(p) and _is_regular(p):
                    raise CliError(f"{p} exists (use --force to replace it)")
    else:
        pub_path = key_path = None
    phrase, password = _new_passphrase(args, "Password for the new key: ")
    kind: SecurityLevel | str = level
    if is_xwing:
        kind = "X-Wing"
        seed, public_key = xwing.generate_keypair()
        try:
            public_text = xwing_public_key_text(public_key, args.public_format)
            if password is None:
                secret_text = pkcs.export_xwing_private_key_pkcs8(seed)
            else:
                secret_text = keyfile.xwing_key_file_text(seed, password)
        finally:
            wipe_bytes(seed)
    else:
        pair = generate_keypair(level)
        public_key = pair.public_key
        public_text = public_key_text(pair.public_key, level, args.public_format)
        if password is None:
            secret_text = _secret_key_text(pair.secret_key, level, None)
        else:
            secret_text = keyfile.secret_key_file_text(pair, password)
    if pub_path is None or key_path is None:
        sys.stdout.write(public_text + secret_text)
        sys.stdout.flush()
    else:
        try:
            _write_pair(
                (key_path, secret_text.encode("ascii"), True),
                (pub_path, public_text.encode("ascii"), False),
                force=args.force,
            )
        except OutputNotDurableError:
            # The pair is in place: its passphrase must not be lost.
            _keygen_report(phrase, kind, public_key, f"{pub_path} and {key_path}")
            raise
        _inform(f"wrote {pub_path} and {key_path}")
    _keygen_report(phrase, kind, public_key,
                   None if pub_path is None else f"{pub_path} and {key_path}")
    if password is None:
        _warn_unprotected(key_path or "the output")
    return 0


def _new_passphrase(
    args: argparse.Namespace, prompt: str
) -> tuple[Optional[str], Optional[bytes]]:
    """(the generated passphrase to show, the passphrase) for a secret key
    about to be written; (None, None) with --unprotected."""
    if args.unprotected:
        return None, None
    if args.generate_passphrase:
        phrase = keyfile.generate_passphrase()
        return phrase, phrase.encode("ascii")
    password = _Password(args, confirm=True, new=args.command == "passwd").get(prompt)
    try:
        warning = keyfile.check_passphrase(password)
    except InvalidParameterError:
        raise CliError("an empty password is refused") from None
    if warning is not None:
        _warn(warning)
    return None, password


def _secret_key_text(secret_key: bytes, level: SecurityLevel, password: Optional[bytes]) -> str:
    """A key file under ``password``, or unencrypted PKCS#8 (PEM) without
    one; ``secret_key`` is wiped."""
    try:
        if password is None:
            return pkcs.export_secret_key_pkcs8(secret_key)
        return keyfile.wrap_secret_key_text(secret_key, level, password)
    finally:
        wipe_bytes(secret_key)


def _public_block_before(path: str) -> bytes:
    """The public key block that starts ``path`` when it is keygen's
    standard output (the public key, then the secret key), else b"": passwd
    keeps it in front of the rewritten secret key."""
    data = _read_key_file(path)
    end_line = PUBLIC_PEM_HEADER.replace("BEGIN", "END").encode("ascii")
    if not data.startswith(PUBLIC_PEM_HEADER.encode("ascii")) or end_line not in data:
        return b""
    end = data.index(end_line) + len(end_line)
    return data[:end].rstrip(b"\r\n") + b"\n"


def _warn_unprotected(where: str) -> None:
    _warn(
        f"the secret key in {where} is not protected by a passphrase: anyone "
        "who can read the file can decrypt"
    )


def _cmd_passwd(args: argparse.Namespace) -> int:
    path = args.identity
    target = path if args.output is None else args.output
    if not _is_stdio(target) and target != path and not args.force:
        if os.path.lexists(target) and _is_regular(target):
            raise CliError(f"{target} exists (use --force to replace it)")
    secret_key, level = load_identity(path, _Password(args), warn_unprotected=False)
    try:
        phrase, password = _new_passphrase(args, f"New password for {path}: ")
    except BaseException:
        wipe_bytes(secret_key)
        raise
    text = _public_block_before(path) + _secret_key_text(secret_key, level, password).encode("ascii")
    if _is_stdio(target):
        sys.stdout.buffer.write(text)
        sys.stdout.flush()
    else:
        out = _open_output(target, force=True if target == path else args.force, secret=True)
        try:
            out.write(text)
            _commit(out)
        except OSError as e:
            if _placed(out, e):
                raise
            kept = f"{path} is unchanged" if target == path else "nothing was written"
            raise CliError(f"cannot write {target}: {e.strerror or e}; {kept}") from None
        finally:
            out.close()
        what = "without a passphrase" if password is None else "under the new passphrase"
        print(f"wrote {target} ({_level_name(level)} secret key, {what})", file=sys.stderr)
    if phrase is not None:
        print(f"passphrase (shown only now, keep it safe): {phrase}", file=sys.stderr)
    if password is None:
        _warn_unprotected("stdout" if _is_stdio(target) else target)
    return 0


def _inform(line: str) -> None:
    """Write a line of information to stderr, best effort: it reports work
    that is done, which a failing stderr must not turn into a failure."""
    try:
        print(line, file=sys.stderr, flush=True)
    except OSError:
        pass


def _keygen_report(
    phrase: Optional[str], kind: SecurityLevel | str, public_key: bytes, placed: Optional[str]
) -> None:
    """Show the generated passphrase, then the key's fingerprint (best
    effort). A passphrase that cannot be shown is an error: without it the
    key file ``placed`` (already in place, when given) cannot be opened."""
    if phrase is not None:
        try:
            print(f"passphrase (shown only now, keep it safe): {phrase}", file=sys.stderr, flush=True)
        except OSError as e:
            where = f"; {placed} are in place but cannot be opened without it" if placed else ""
            raise CliError(
                f"the generated passphrase could not be shown: {e.strerror or e}{where}"
            ) from None
    name = kind if isinstance(kind, str) else _level_name(kind)
    _inform(f"{name} public key fingerprint {_fingerprint(public_key)}")


PUBLIC_FORMATS = ("pem", "json", "base64", "spki")


def public_key_text(public_key: bytes, level: SecurityLevel | int, form: str) -> str:
    """The public key in one of the text forms, ending with a newline. PEM
    and JSON are the core's writers (those of ``KeyPair.public_key_pem`` and
    ``public_key_json``)."""
    if form == "spki":
        return pkcs.export_public_key_spki(public_key)
    if form == "base64":
        return serialize_public_key(public_key) + "\n"
    text = _tarnel_fileio.public_key_text(public_key, int(level), form)
    return text if text.endswith("\n") else text + "\n"


def xwing_public_key_text(public_key: bytes, form: str) -> str:
    """An X-Wing public key in one of the text forms, ending with a newline."""
    if form == "spki":
        return pkcs.export_xwing_public_key_spki(public_key)
    if form == "base64":
        return xwing.public_key_b64(public_key) + "\n"
    if form == "json":
        return xwing.public_key_json(public_key) + "\n"
    return xwing.public_key_pem(public_key)


def _cmd_pubkey(args: argparse.Namespace) -> int:
    password = _Password(args)
    seed = _load_xwing_identity(args.identity, password)
    if seed is not None:
        try:
            if args.level is not None:
                raise CliError(
                    f"--level applies to ML-KEM keys; {args.identity} holds an X-Wing key", 2
                )
            public_key = xwing.PrivateKey(seed).public_key
        finally:
            wipe_bytes(seed)
        text = xwing_public_key_text(public_key, args.format)
    else:
        secret_key, level = load_identity(args.identity, password, _level(args.level))
        try:
            public_key = public_key_of(secret_key, int(level))
        finally:
            wipe_bytes(secret_key)
        text = public_key_text(public_key, level, args.format)
    if _is_stdio(args.output):
        sys.stdout.write(text)
        sys.stdout.flush()
    else:
        _write_pair((args.output, text.encode("ascii"), False), force=args.force)
    return 0


def public_key_of(secret_key: bytes, level: int) -> bytes:
    """The public key held inside an ML-KEM secret key, its hash checked."""
    public_key = _formats.public_key_in(secret_key, level)
    if public_key is None:
        raise CliError("the secret key is damaged: its public key does not match its hash")
    return public_key


def _is_regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _write_pair(*files: tuple[str, bytes, bool], force: bool) -> None:
    """Write ``files`` (path, data, secret) as a unit: afterwards every path
    holds its new data, or every path is as it was before (its old file, or
    no file). A key pair is never left mixed or half written.

    Every file is first written whole to a temporary file. Each existing
    file is then kept reachable under a hidden backup name in its own
    directory (a hard link, so the same file with the same mode; a private
    copy where links are refused), the files are committed in order, and
    the backups are removed. If anything fails, or SIGINT, SIGTERM or SIGHUP
    arrives (they are held back while files move, then delivered), the
    files already committed are taken back: a backup is renamed over the
    new file, a file that did not exist is removed.

    A commit that put its file in place but could not make it durable
    (:class:`OutputNotDurableError`) does not undo the unit: the remaining
    files are committed and one :class:`OutputNotDurableError` naming the
    first and last file is raised at the end.

    A process killed by SIGKILL (or a crash) while files move can leave a
    backup, named ``.<name>.<8 hex digits>.old`` beside the file (the name
    cut to 16 characters), and the new first file beside the old second
    one; the old file is then the backup, which can be renamed back by hand.
    A backup that cannot be removed, and a file that cannot be put back (its
    backup, then the only copy of the old file, is kept), are named in a
    warning.
    """
    outs: list[OutputFile] = []
    try:
        for path, data, secret in files:
            out = _open_output(path, force, secret)
            outs.append(out)
            out.write(data)
        with _signals_held() as interrupted:
            try:
                undone = _commit_all(outs, [secret for _, _, secret in files], interrupted)
            finally:
                for out in outs:
                    _close_output(out)
        if undone:  # the held signal's handler did not raise
            raise KeyboardInterrupt
    finally:
        for out in outs:
            _close_output(out)


def _commit_all(
    outs: list[OutputFile], secrets: list[bool], interrupted: Callable[[], bool]
) -> bool:
    """Commit ``outs`` in order, undoing all of them on any failure or held
    signal (see :func:`_write_pair`). Returns True when a held signal undid
    them, False when all are in place."""
    backups: list[Optional[str]] = []
    placed: list[bool] = []
    not_durable: Optional[OSError] = None
    try:
        for out, secret in zip(outs, secrets):
            backups.append(_backup(out, secret))
        for out in outs:
            try:
                _commit(out)
            except OSError as e:
                if not _placed(out, e):
                    raise
                not_durable = not_durable or e
            placed.append(True)
        if interrupted():
            raise _Undo
    except BaseException:
        if len(placed) < len(outs) and _placed(outs[len(placed)], None):
            placed.append(True)  # in place, though its commit failed
        _undo(outs, backups, placed)
        if not isinstance(sys.exc_info()[1], _Undo):
            raise
        return True
    for out, backup in zip(outs, backups):
        if backup is not None:
            _remove_backup(backup, out.path)
    if not_durable is not None:
        raise OutputNotDurableError(
            not_durable.errno, not_durable.strerror or str(not_durable),
            outs[0].path, None, outs[-1].path,
        )
    return False


class _Undo(Exception):
    """A held signal is waiting: take the committed files back."""


def _placed(out: OutputFile, e: Optional[BaseException]) -> bool:
    """Whether ``out`` is in place: committed, though maybe not durably."""
    return bool(getattr(e, "committed", False)) or bool(getattr(out, "_committed", False))


def _backup(out: OutputFile, secret: bool) -> Optional[str]:
    """Keep the file that ``out`` replaces reachable under a hidden name
    beside it; None when there is none (or it is written through)."""
    if not out.atomic:
        return None
    target = os.path.realpath(out.path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    head, tail = os.path.split(target)
    for _ in range(100):
        backup = os.path.join(head, f".{tail[:16]}.{os.urandom(4).hex()}.old")
        try:
            os.link(target, backup)
            return backup
        except FileExistsError:
            continue
        except OSError:
            break  # no hard links here: a private copy
    else:
        raise FileExistsError(f"no free backup name for {out.path}")
    return _backup_copy(target, backup, 0o600 if secret else stat.S_IMODE(st.st_mode))


def _backup_copy(target: str, backup: str, mode: int) -> str:
    """A private copy of ``target`` at ``backup``, given ``mode`` when done."""
    fd = os.open(backup, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    try:
        with os.fdopen(fd, "wb") as dst, open(target, "rb") as src:
            shutil.copyfileobj(src, dst)
            dst.flush()
            os.fchmod(dst.fileno(), mode)
            os.fsync(dst.fileno())
    except BaseException:
        _remove_quietly(backup)
        raise
    return backup


def _undo(outs: list[OutputFile], backups: list[Optional[str]], placed: list[bool]) -> None:
    """Put every path of ``outs`` back as it was; remove every backup."""
    for i, out in enumerate(outs):
        backup = backups[i] if i < len(backups) else None
        if i < len(placed) and out.atomic:
            target = os.path.realpath(out.path)
            try:
                if backup is not None:
                    os.replace(backup, target)
                    backup = None
                else:
                    os.unlink(target)
            except OSError as e:
                if backup is not None:
                    # The backup is now the only copy of the old file: kept.
                    _warn(f"{out.path} could not be put back as it was: {e.strerror or e}; "
                          f"the file it replaced is kept at {backup}")
                    backup = None
                else:
                    _warn(f"{out.path} could not be removed again: {e.strerror or e}")
        if backup is not None:
            _remove_backup(backup, out.path)
    directories = {os.path.dirname(os.path.realpath(o.path)) or "." for o in outs[: len(placed)]}
    for directory in directories:
        try:
            fd = os.open(directory, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.fsync(fd)
        except OSError:
            pass
        finally:
            os.close(fd)


def _remove_backup(backup: str, path: str) -> None:
    """Remove ``backup``, a name of the file ``path`` held before; when it
    cannot be removed, say where it is (for a secret key, the old key is
    still on disk there)."""
    for _ in range(3):
        try:
            os.unlink(backup)
            return
        except FileNotFoundError:
            return
        except InterruptedError:
            continue
        except OSError as e:
            _warn(f"the file {path} held before could not be removed: {e.strerror or e}; "
                  f"it is still at {backup}")
            return
    _warn(f"the file {path} held before could not be removed; it is still at {backup}")


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


_HELD_SIGNALS = frozenset(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


@contextmanager
def _signals_held() -> Iterator[Callable[[], bool]]:
    """Hold SIGINT, SIGTERM and SIGHUP back while the block runs; yield a
    function that tells whether one is waiting. Leaving the block delivers
    it as usual. Where signals cannot be held, nothing is."""
    if not hasattr(signal, "pthread_sigmask"):
        yield lambda: False
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)
    try:
        yield lambda: bool(signal.sigpending() & _HELD_SIGNALS)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _cmd_encrypt(args: argparse.Namespace) -> int:
    if len(args.recipient) > 1:
        raise CliError(
            "a stream has exactly one recipient: give -r/--recipient once "
            f"(it was given {len(args.recipient)} times)",
            2,
        )
    key, level = load_recipient_key(args.recipient[0], _level(args.level))
    to_stdout = _is_stdio(args.output)
    if to_stdout and not args.armor and sys.stdout.isatty():
        raise CliError(
            "refusing to write encrypted data to a terminal: use -o, a pipe "
            "or -a/--armor",
            2,
        )
    progress = _Progress("encrypting", _show_progress(args))
    with _open_input(args.input) as src, _destination(args) as dst:
        try:
            out: IO[bytes] = dst
            if args.armor:
                out = cast(IO[bytes], armor.ArmorWriter(dst))
            streaming.encrypt_file(
                src,
                out,
                key,
                level=level,
                chunk_size=args.chunk_size,
                progress=progress,
            )
            if isinstance(out, armor.ArmorWriter):
                out.finish()
        finally:
            progress.finish()
    return 0


@contextmanager
def _destination(args: argparse.Namespace) -> Iterator[IO[bytes]]:
    """stdout, or the output file committed when the block succeeds."""
    if _is_stdio(args.output):
        yield sys.stdout.buffer
        return
    out = _open_output(args.output, args.force)
    try:
        yield cast(IO[bytes], out)
        _commit(out)
    finally:
        _close_output(out)


def _cmd_decrypt(args: argparse.Namespace) -> int:
    password = _Password(args)
    level = _level(args.level)
    # One key is read (and its passphrase asked) at once; several are read
    # one at a time, when the stream comes to be tried on them.
    identities = (
        [(args.identity[0], *load_identity(args.identity[0], password, level))]
        if len(args.identity) == 1 else []
    )
    src_name = "stdin" if _is_stdio(args.input) else args.input
    progress = _Progress("decrypting", _show_progress(args))
    rollback = not _is_stdio(args.output)  # until the output is open
    counted: Optional[_CountingWriter] = None
    try:
        with _open_input(args.input) as fin:
            fin = _dearmored(fin)
            if identities:
                chosen = identities[0]
            else:
                fin, chosen = _choose_identity(
                    fin, args.identity, lambda path: load_identity(path, password, level), src_name
                )
            with _destination(args) as dst:
                rollback = isinstance(dst, OutputFile) and dst.atomic
                if not rollback:
                    counted = _CountingWriter(dst)
                    dst = cast(IO[bytes], counted)
                streaming.decrypt_file(
                    fin, dst, chosen[1], level=chosen[2], progress=progress
                )
    except TarnelError as e:
        message = _stream_error_message(e)
        if rollback:
            message += "; no output file was written"
        elif counted is None or counted.written == 0:
            message += "; nothing was written"
        else:
            message += "; the output written so far is incomplete and must not be trusted"
        raise CliError(message) from None
    finally:
        progress.finish()
    return 0


class _CountingWriter(io.RawIOBase):
    """A binary output that counts the bytes it passed on, so that a
    failure can say whether anything reached a destination that cannot be
    taken back (a pipe, a terminal, a device)."""

    def __init__(self, out: IO[bytes]) -> None:
        super().__init__()
        self._out = out
        self.written = 0

    @property
    def name(self) -> object:
        """The wrapped file's name, so that errors still name it."""
        return getattr(self._out, "name", None)

    def writable(self) -> bool:
        return True

    def write(self, data: "ReadableBuffer") -> int:
        n = self._out.write(data)
        if isinstance(n, int) and n > 0:
            self.written += n
        return n

    def flush(self) -> None:
        self._out.flush()

    def fileno(self) -> int:
        return self._out.fileno()


@contextmanager
def _open_input(path: Optional[str]) -> Iterator[IO[bytes]]:
    if _is_stdio(path):
        yield sys.stdin.buffer
        return
    assert path is not None
    try:
        f = open(path, "rb")
    except OSError as e:
        raise CliError(f"{_shown_path(path)}: {e.strerror or e}") from None
    try:
        yield f
    finally:
        close_input(f)


def _dearmored(fin: IO[bytes]) -> IO[bytes]:
    """The input itself, or its decoded contents when it is armored.

    Whitespace before an armor block is skipped whatever its length, in
    bounded memory: past 4096 bytes of it the input cannot be a binary
    stream, whose header holds a chunk size no whitespace spells.
    """
    try:
        start: Optional[int] = fin.tell() if fin.seekable() else None
    except OSError:
        start = None
    head = b""
    skipping = False
    try:
        while len(head.lstrip(b" \t\r\n")) < armor.LINE_CHARS:
            more = fin.read(1 << 16 if skipping else armor.LINE_CHARS)
            if not more:
                break
            head += more
            if len(head) > armor.MAX_SURROUNDING_WHITESPACE and not head.strip(b" \t\r\n"):
                # Keep the start of the line that the armor may begin.
                head = head[head.rfind(b"\n") + 1 :][-armor.LINE_CHARS :]
                skipping = True
    except OSError as e:
        name = streaming.name_of(fin)
        if e.filename is not None or name is None or e.errno is None:
            raise
        raise OSError(e.errno, e.strerror, name) from None
    if start is not None:
        fin.seek(start)  # a file: read again, so that its size stays known
        replay = fin
    else:
        replay = io.BufferedReader(_Replay(head, fin))
    if armor.is_armored(head):
        return io.BufferedReader(armor.ArmorReader(replay), 1 << 16)
    if armor.BEGIN_LINE in head:
        raise streaming.NotAStreamError(
            "not an encrypted stream: text comes before its armor BEGIN line"
        )
    return replay


class _Replay(io.RawIOBase):
    """The bytes already read from a source, then the rest of the source."""

    def __init__(self, head: bytes, rest: IO[bytes]) -> None:
        super().__init__()
        self._head = head
        self._rest = rest

    def readable(self) -> bool:
        return True

    @property
    def name(self) -> object:
        """The name of the source, when it has one."""
        return getattr(self._rest, "name", None)

    def readinto(self, buffer: "WriteableBuffer") -> int:
        with memoryview(buffer) as view:
            mv = view.cast("B")
            if self._head:
                n = min(len(mv), len(self._head))
                mv[:n] = self._head[:n]
                self._head = self._head[n:]
                return n
            data = self._rest.read(len(mv))
            if not data:
                return 0
            mv[: len(data)] = data
            return len(data)


class _NoKeyOpens(DecryptionError):
    pass


def _choose_identity(
    fin: IO[bytes],
    paths: Sequence[str],
    load: "Callable[[str], tuple[bytes, SecurityLevel]]",
    name: str,
) -> tuple[IO[bytes], tuple[str, bytes, SecurityLevel]]:
    """Find the identity that opens the stream's first frame.

    Reads the header and the first frame once, then loads each key file in
    turn (asking its passphrase only when it is its turn) and tries it on
    them; a key file that cannot be opened (a wrong passphrase, a damaged
    file) is reported and passed over. Returns a source that replays the
    head followed by the rest of ``fin``, and the identity that opened it.
    """
    src = _formats.FrameSource(fin)
    head = src.read_exact(_formats.MAX_HEADER_LEN + _formats.LENGTH_LEN)
    head += src.read_exact(_formats.first_frame_end(head) - len(head))
    skipped: list[str] = []
    for path in paths:
        try:
            secret_key, level = load(path)
        except CliError as e:
            if e.status != 1:
                raise  # a usage error stops the command
            _warn(f"{e}; trying the next key")
            skipped.append(path)
            continue
        try:
            with streaming.StreamReader(io.BytesIO(head), secret_key, level=level) as r:
                r.read1()
        except streaming.StreamLevelError:
            wipe_bytes(secret_key)
            continue  # a key of another level
        except streaming.StreamError:
            wipe_bytes(secret_key)
            raise  # the stream itself is damaged
        except DecryptionError:
            wipe_bytes(secret_key)
            continue  # the capsule is not for this key
        return io.BufferedReader(_Replay(head, fin)), (path, secret_key, level)
    tried = ", ".join(paths)
    unopened = f"; could not open {', '.join(skipped)}" if skipped else ""
    raise _NoKeyOpens(f"no given key opens {name} (tried {tried}{unopened})")


def _stream_error_message(e: TarnelError) -> str:
    if isinstance(e, _NoKeyOpens):
        return f"decryption failed: {e}"
    if isinstance(e, (streaming.NotAStreamError, streaming.StreamLevelError)):
        return str(e)
    if isinstance(e, streaming.StreamError):
        return f"the stream is damaged: {e}"
    if isinstance(e, DecryptionError):
        return (
            "decryption failed: the stream was modified, or it was not "
            "encrypted to this key"
        )
    return str(e)


def _show_progress(args: argparse.Namespace) -> bool:
    return not args.quiet and sys.stderr.isatty()


# ---------------------------------------------------------------------------
# inspect


def _cmd_inspect(args: argparse.Namespace) -> int:
    if args.file == "-":
        return _inspect_open(sys.stdin.buffer, "stdin", "standard input", args)
    try:
        f = open(args.file, "rb")
    except OSError as e:
        raise CliError(f"cannot read {_shown_path(args.file)}: {e.strerror}") from None
    try:
        return _inspect_open(f, args.file, args.file, args)
    finally:
        close_input(f)


# Key text and key blobs are read no further than this.
KEY_READ_LIMIT = 1 << 20
# After a stream's framing ends early (data after the end marker, an
# oversized frame), a sequential input is read on this far to learn its size.
SIZE_READ_LIMIT = 16 << 20


class _Forward:
    """An input read forward only, in bounded memory: :meth:`read_at` with
    offsets that never decrease. A regular file is read by seeking; any
    other input by reading on and dropping what lies between, so an endless
    input is read only as far as it is asked. Read errors name the input."""

    def __init__(self, f: IO[bytes], where: str) -> None:
        self._f = f
        self._where = where
        self._origin: Optional[int] = None
        self.size: Optional[int] = None  # known once the end is seen
        try:
            if stat.S_ISREG(os.fstat(f.fileno()).st_mode) and f.seekable():
                self._origin = f.tell()
                self.size = max(f.seek(0, io.SEEK_END) - self._origin, 0)
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            self._origin = None
        self._pos = 0  # the offset of self._ahead
        self._ahead = b""

    def _read(self, n: int) -> bytes:
        try:
            data = self._f.read(n)
        except OSError as e:
            if e.filename is not None:
                raise
            raise CliError(f"cannot read {self._where}: {e.strerror or e}") from None
        if data is None:
            raise CliError(f"cannot read {self._where}: it is non-blocking and not ready")
        return data

    def read_at(self, offset: int, n: int) -> bytes:
        """Up to ``n`` bytes from ``offset``; fewer only where the input ends."""
        if self._origin is not None:
            self._f.seek(self._origin + offset)
            parts = []
            got = 0
            while got < n and (part := self._read(n - got)):
                parts.append(part)
                got += len(part)
            return b"".join(parts)
        gap = offset - self._pos
        assert gap >= 0, "offsets must not decrease"
        if gap >= len(self._ahead):
            self._pos += len(self._ahead)
            self._ahead = b""
            while self._pos < offset:
                block = self._read(min(offset - self._pos, 1 << 20))
                if not block:
                    self.size = self._pos
                    return b""
                self._pos += len(block)
        else:
            self._ahead = self._ahead[gap:]
            self._pos = offset
        while len(self._ahead) < n:
            block = self._read(max(n - len(self._ahead), 1 << 16))
            if not block:
                self.size = self._pos + len(self._ahead)
                break
            self._ahead += block
        return self._ahead[:n]

    def rest_from(self, offset: int) -> IO[bytes]:
        """The input from ``offset`` on, as a file to read to its end."""
        if self._origin is not None:
            self._f.seek(self._origin + offset)
            return self._f
        self.read_at(offset, 0)
        ahead, self._ahead = self._ahead, b""
        return io.BufferedReader(_Replay(ahead, self._f))

    def size_within(self, limit: int) -> tuple[int, bool]:
        """The input's size and True, reading on at most ``limit`` bytes to
        learn it; else how many bytes it holds at least, and False."""
        if self.size is not None:
            return self.size, True
        end = self._pos + len(self._ahead)
        if self.read_at(end + limit, 1):
            return end + limit + 1, False
        assert self.size is not None
        return self.size, True


def _inspect_open(f: IO[bytes], name: str, where: str, args: argparse.Namespace) -> int:
    """Describe the input ``f``, reading only what that needs: key text and
    blobs up to :data:`KEY_READ_LIMIT`, a stream frame by frame."""
    forward = _Forward(f, where)
    head = forward.read_at(0, 1 << 16)
    lines: list[tuple[str, str]]
    armor_at = 0
    if head and not head.strip(b" \t\r\n"):
        # Only whitespace so far: an armor block may follow, or nothing.
        armor_at = len(head)
        while (block := forward.read_at(armor_at, 1 << 16)) and not block.strip(b" \t\r\n"):
            armor_at += len(block)
        if not armor.is_armored(block):
            raise CliError(f"{name}: not a key file or an encrypted stream")
        head = block
    key_lines = _describe_key(forward, head, name) if armor_at == 0 else None
    if key_lines is not None:
        _print_fields(key_lines)
        return 0
    if armor.is_armored(head):
        decoded = io.BufferedReader(armor.ArmorReader(forward.rest_from(armor_at)), 1 << 16)
        try:
            lines, ok = _describe_stream(_Forward(decoded, where), name, _level(args.level))
        except armor.ArmorError as e:
            raise CliError(f"{name}: {e}") from None
        lines.insert(1, ("armor", "yes (text block, decoded)"))
        _print_fields(lines)
        return 0 if ok else 1
    lines, ok = _describe_stream(forward, name, _level(args.level))
    _print_fields(lines)
    return 0 if ok else 1


def _describe_key(forward: _Forward, head: bytes, name: str) -> Optional[list[tuple[str, str]]]:
    """The description of a key in any form that decrypt -i or encrypt -r
    reads, or None when the input is no key (a stream, or nothing known).
    A malformed key of a recognised form raises :class:`CliError`."""
    text = _as_text(head)
    if text is None and not head.startswith(BLOB_MAGIC) and head[:1] != b"\x30":
        return None
    data = forward.read_at(0, KEY_READ_LIMIT)
    text = _as_text(data)
    if text is not None:
        label = pkcs.pem_label(text)
        # Key text begins the file: a document that quotes a key block (a
        # README) is neither a key nor a stream.
        starts = text.lstrip()
        if starts.startswith(("X-Wing-Key-File:", "-----BEGIN", "{")) and _is_xwing_text(starts, label):
            return _describe_xwing(text, label, name)
        if starts.startswith(PUBLIC_PEM_HEADER):
            return _describe_public_pem(text, name)
        if text.startswith("ML-KEM-Key-File:"):
            return _describe_key_file(text, name)
        if label == "PUBLIC KEY":
            return _describe_spki(text, name, "PEM")
        if label == "PRIVATE KEY":
            return _describe_pkcs8(text, name, "PEM")
        if starts.startswith(SECRET_PEM_HEADER):
            return [
                ("type", "password-protected ML-KEM secret key (PEM block)"),
                *_describe_secret_pem(text, name),
                ("key stretch", _NO_STRETCH),
            ]
        if starts.startswith("{") and JSON_PUBLIC_KEY_FIELD in text:
            try:
                key, level = load_public_key_json(text.strip())
            except TarnelError as e:
                raise CliError(f"{name}: {e}") from None
            return [("type", "ML-KEM public key (JSON document)"), *_describe_public(key, level)]
        if re.fullmatch(r"\s*[A-Za-z0-9_-]{64,}\s*", text):
            try:
                key = _load_public_b64_any_level(text, name)
            except CliError:
                return None
            return [
                ("type", "ML-KEM public key (URL-safe Base64 text)"),
                *_describe_public(key, streaming.public_key_level(key)),
            ]
    if data.startswith(BLOB_MAGIC):
        return [
            ("type", "password-protected ML-KEM secret key (binary)"),
            *_describe_blob(data, name),
            ("key stretch", _NO_STRETCH),
        ]
    if data[:1] == b"\x30":
        # DER, or a stream whose first byte happens to be 0x30: only a
        # structure the strict DER readers accept is taken for a key.
        try:
            return _describe_spki(data, name, "DER")
        except CliError:
            pass
        try:
            return _describe_pkcs8(data, name, "DER")
        except CliError:
            return None
    return None


# The key stretch of the older forms, which hold only the wrapped key.
_NO_STRETCH = (
    "none: the passphrase is the password itself (an older form; "
    f"{PROG} passwd rewrites it with a stretched passphrase)"
)


def _describe_spki(data: str | bytes, name: str, encoding: str) -> list[tuple[str, str]]:
    try:
        key, level = pkcs.load_public_key_spki(data)
    except TarnelError as e:
        raise CliError(f"{name}: {e}") from None
    return [
        ("type", f"ML-KEM public key (X.509 SubjectPublicKeyInfo, {encoding})"),
        *_describe_public(key, level),
    ]


def _is_xwing_text(text: str, label: Optional[str]) -> bool:
    """Whether key text is one of X-Wing's: its key file, public key block
    or JSON document, or an SPKI / PKCS#8 block with X-Wing's identifier."""
    if text.startswith("X-Wing-Key-File:") or keyfile.XWING_PUBLIC_PEM_HEADER in text:
        return True
    if JSON_PUBLIC_KEY_FIELD in text and keyfile.XWING_JSON_ALGORITHM in text:
        return True
    if label in ("PUBLIC KEY", "PRIVATE KEY"):
        try:
            der = base64.b64decode("".join(text.strip().splitlines()[1:-1]))
        except ValueError:
            return False
        return bytes.fromhex("060b2b0601040183e62d81c87a") in der[:24]
    return False


def _describe_xwing(text: str, label: Optional[str], name: str) -> list[tuple[str, str]]:
    try:
        if text.startswith("X-Wing-Key-File:"):
            params = keyfile.check_xwing_key_file(text)
            return [
                ("type", "passphrase-protected X-Wing private key (key file)"),
                ("key stretch", f"scrypt, N = 2^{params.log2_n}, r = {params.r}, "
                                f"p = {params.p} ({_mib(params.memory)} per guess)"),
                ("private key", "32-byte seed (wrapped: 82 bytes)"),
            ]
        if label == "PRIVATE KEY":
            seed = pkcs.load_xwing_private_key_pkcs8(text)
            try:
                public_key = xwing.PrivateKey(seed).public_key
            finally:
                wipe_bytes(seed)
            return [
                ("type", "X-Wing private key (PKCS#8, PEM), NOT protected by a passphrase"),
                ("private key", "32-byte seed"),
                ("public key fingerprint", _fingerprint(public_key)),
            ]
        key = xwing.load_public_key_text(text)
    except TarnelError as e:
        raise CliError(f"{name}: {e}") from None
    form = ("X.509 SubjectPublicKeyInfo, PEM" if label == "PUBLIC KEY"
            else "PEM block" if keyfile.XWING_PUBLIC_PEM_HEADER in text else "JSON document")
    return [
        ("type", f"X-Wing public key ({form})"),
        ("algorithm", "X-Wing (ML-KEM-768 + X25519)"),
        ("public key", f"{len(key)} bytes"),
        ("fingerprint", _fingerprint(key)),
    ]


def _print_fields(lines: list[tuple[str, str]]) -> None:
    for k, v in lines:
        print(f"{k}: {v}")


def _describe_public(key: bytes, level: SecurityLevel | int) -> list[tuple[str, str]]:
    return [
        ("level", _level_name(level)),
        ("public key", f"{len(key)} bytes"),
        ("fingerprint", _fingerprint(key)),
    ]


def _describe_public_pem(text: str, name: str) -> list[tuple[str, str]]:
    try:
        key = _load_public_pem_any_level(text)
    except TarnelError as e:
        raise CliError(f"{name}: {e}") from None
    lines = [("type", "ML-KEM public key (PEM block)")]
    lines += _describe_public(key, streaming.public_key_level(key))
    start = text.find("\nML-KEM-Key-File:")
    if start >= 0:  # keygen's standard output: the key file follows
        more = _describe_key_file(text[start + 1 :], name)
        lines.append(("also holds", "passphrase-protected secret key (key file)"))
        lines += more[1:]
    elif "\n-----BEGIN PRIVATE KEY-----" in text:  # keygen --unprotected's
        start = text.index("\n-----BEGIN PRIVATE KEY-----")
        lines.append(("also holds", "secret key NOT protected by a passphrase (PKCS#8)"))
        lines += _describe_pkcs8(text[start + 1 :], name, "PEM")[1:]
    elif SECRET_PEM_HEADER in text:
        try:
            more = _describe_secret_pem(text, name)
        except CliError:
            more = []
        if more:
            lines.append(("also holds", "password-protected secret key"))
            lines += more
    return lines


def _describe_key_file(text: str, name: str) -> list[tuple[str, str]]:
    try:
        params = keyfile.key_file_scrypt_params(text)
    except TarnelError as e:
        raise CliError(f"{name}: {e}") from None
    assert params is not None
    stretch = (f"scrypt, N = 2^{params.log2_n}, r = {params.r}, p = {params.p} "
               f"({_mib(params.memory)} per guess)")
    try:
        params.check()
    except InvalidParameterError:
        stretch += "; beyond the ceiling, so the key cannot be loaded"
    lines = [
        ("type", "passphrase-protected ML-KEM secret key (key file)"),
        ("key stretch", stretch),
    ]
    return lines + _describe_secret_pem(text, name)


def _mib(size: int) -> str:
    """A memory size rounded to MiB, or to KiB below 1 MiB (never "0")."""
    if size >= 1 << 50:  # a header asking for N = 2^999 gets no 300 digits
        return "more than 2^30 MiB"
    if size >= 1 << 20:
        return f"{(size + (1 << 19)) >> 20} MiB"
    return f"{max(1, (size + 512) >> 10)} KiB"


def _describe_pkcs8(data: str | bytes, name: str, encoding: str) -> list[tuple[str, str]]:
    try:
        secret_key, level = pkcs.load_secret_key_pkcs8(data)
    except TarnelError as e:
        raise CliError(f"{name}: {e}") from None
    try:
        public_key = public_key_of(secret_key, int(level))
    finally:
        wipe_bytes(secret_key)
    return [
        ("type", f"ML-KEM secret key (PKCS#8, {encoding}), NOT protected by a passphrase"),
        ("level", _level_name(level)),
        ("secret key", f"{_formats.SECRET_KEY_LEN[int(level)]} bytes"),
        ("public key fingerprint", _fingerprint(public_key)),
        ("key stretch", "none: no passphrase"),
    ]


def _check_wrapped(load: "Callable[[], object]", name: str) -> Optional[int]:
    """Run a loader with an empty password to learn whether it accepts the
    key's structure: return the level when it opens, None when only the
    password is wrong; raise when the loader refuses the key itself."""
    try:
        result = load()
    except DecryptionError:
        return None
    except TarnelError as e:
        raise CliError(f"{name}: {e}") from None
    _, opened = cast("tuple[bytes, SecurityLevel]", result)
    return int(opened)


def _describe_secret_pem(text: str, name: str) -> list[tuple[str, str]]:
    level = _check_wrapped(lambda: load_secret_key_pem(text, b""), name)
    # Accepted by the loader: the block is strict Base64 of a version 1
    # blob, so its size follows from the count of Base64 characters.
    start = text.index(SECRET_PEM_HEADER) + len(SECRET_PEM_HEADER)
    end = text.index(SECRET_PEM_FOOTER, start)
    body = text[start:end]
    chars = sum(1 for c in body if c.isascii() and (c.isalnum() or c in "+/"))
    pads = body.count("=")
    size = (chars + pads) // 4 * 3 - pads
    return _blob_lines(size, level, name)


def _describe_blob(blob: bytes, name: str) -> list[tuple[str, str]]:
    level = _check_wrapped(lambda: load_secret_key_raw(blob, b""), name)
    if level is None:
        level = LEVELS[blob[_formats.BLOB_LEVEL_OFFSET]]
    return _blob_lines(len(blob), level, name)


def _blob_lines(size: int, level: Optional[int], name: str) -> list[tuple[str, str]]:
    if level is None:
        by_size = [v for v, n in _formats.BLOB_LEN.items() if n == size]
        if not by_size:
            raise CliError(f"{name}: the wrapped secret key has no level's size")
        level = by_size[0]
    return [
        ("level", _level_name(level)),
        ("format version", "1"),
        ("secret key", f"{size - _formats.BLOB_OVERHEAD} bytes, "
                       "AES-256-GCM under a password-derived key"),
    ]


def _header_fits(head: bytes, level: int) -> bool:
    """Whether ``head``, the first bytes of an input, holds a stream header
    at ``level`` as the frame reader would take it."""
    try:
        _formats.FrameSource(io.BytesIO(head)).read_header(level)
    except streaming.StreamError:
        return False
    return True


class _Framing:
    """Follows the framing of a stream at one level without decrypting.

    ``status`` is None while the walk goes on, then "complete", "truncated",
    "trailing" or "oversized"; ``frames`` and ``body`` count the data frames
    read whole and their ciphertext bytes. ``at`` is the offset of the next
    length field, or of the end of the end-of-stream marker.
    """

    def __init__(self, level: int, head: bytes) -> None:
        self.level = level
        self.chunk_size = _formats.header_chunk_size(head, level) or 0
        self.at = streaming.stream_header_length(level)
        self.frames = self.body = 0
        self.status: Optional[str] = None
        self._pending = 0  # the length of a frame not yet seen whole
        self._marker = False

    def step(self, src: _Forward) -> None:
        """Read what the walk needs at ``at``: the last byte before it (so
        the frame before is whole) and the length field, or the byte after
        the end marker."""
        got = src.read_at(self.at - 1, 2 if self._marker else 1 + _formats.LENGTH_LEN)
        if not got:
            self.status = "truncated"
            return
        self.frames += self._pending > 0
        self.body += self._pending
        self._pending = 0
        if self._marker:
            self.status = "trailing" if len(got) > 1 else "complete"
            return
        if len(got) < 1 + _formats.LENGTH_LEN:
            self.status = "truncated"
            return
        try:
            length = _tarnel_fileio.read_frame(
                got[1:], _formats.LENGTH_LEN, self.chunk_size, self.frames, False
            )
        except streaming.FrameTooLargeError:
            self.status = "oversized"
            return
        self._marker = length == 0
        self._pending = length
        self.at += _formats.LENGTH_LEN + length + _formats.TAG_LEN


def _walk_streams(src: _Forward, levels: list[int], head: bytes) -> dict[int, _Framing]:
    """Follow the framing at each of ``levels`` at once, in one pass over
    ``src`` that reads forward only; the walks end where their framing does."""
    walks = {v: _Framing(v, head) for v in levels}
    while active := [w for w in walks.values() if w.status is None]:
        min(active, key=lambda w: w.at).step(src)
    return walks


def _describe_stream(
    src: _Forward, name: str, forced: Optional[SecurityLevel]
) -> tuple[list[tuple[str, str]], bool]:
    head = src.read_at(0, _formats.MAX_HEADER_LEN + _formats.LENGTH_LEN)
    fitting = [v for v in LEVELS if _header_fits(head, v)]
    levels = [int(forced)] if forced is not None else list(LEVELS)
    plausible = [v for v in levels if v in fitting]
    walks = _walk_streams(src, plausible, head)
    complete = [v for v in plausible if walks[v].status == "complete"]
    if len(complete) == 1:
        chosen = complete[0]
    elif len(plausible) == 1:
        chosen = plausible[0]
    elif not plausible:
        if forced is not None:
            others = [v for v in fitting if v != int(forced)]
            if others:
                raise CliError(
                    f"{name}: the stream was made for another security level "
                    f"({_level_name(others[0])}), not {_level_name(int(forced))}"
                )
        raise CliError(f"{name}: not a key file or an encrypted stream")
    else:
        raise CliError(
            f"{name}: the stream's level is ambiguous "
            f"({', '.join(_level_name(v) for v in (complete or plausible))}); "
            "give it with --level"
        )
    walk = walks[chosen]
    status = walk.status
    assert status is not None
    how = "given" if forced is not None else "inferred from the framing"
    verdict = {
        "complete": "present, nothing after it",
        "truncated": "MISSING: the stream is truncated",
        "trailing": "present, but followed by extra data",
        "oversized": "not reached: a frame exceeds the chunk size",
    }[status]
    size, exact = src.size_within(SIZE_READ_LIMIT)
    stream_size = f"{size} bytes" if exact else f"at least {size} bytes (not read to its end)"
    lines = [
        ("type", "encrypted stream"),
        ("level", f"{_level_name(chosen)} ({how})"),
        ("header", f"{streaming.stream_header_length(chosen)} bytes"),
        ("chunk size", f"{walk.chunk_size} bytes"),
        ("data frames", str(walk.frames)),
        ("plaintext", f"{walk.body} bytes"),
        ("stream size", stream_size),
        ("end-of-stream marker", verdict),
    ]
    return lines, status == "complete"


# ---------------------------------------------------------------------------
# Parser and entry point


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        raise CliError(_without_key_text(message), 2)


def _without_key_text(message: str) -> str:
    """A parser message with the arguments it quotes (the unrecognised ones,
    and values in quotes) left out where they may be key text."""
    head, sep, tail = message.partition("unrecognized arguments: ")
    if sep:
        words = [_shown_argument(w) or f"({len(w)} characters, not shown)" for w in tail.split()]
        message = head + sep + " ".join(words)

    def quoted(m: "re.Match[str]") -> str:
        return m.group(0) if _shown_argument(m.group(1)) is not None else "(not shown)"

    return re.sub(r"'([^']*)'", quoted, message)


def _level_arg(text: str) -> int:
    value = text.upper().replace("ML-KEM-", "").replace("ML_KEM_", "")
    if value not in ("512", "768", "1024"):
        raise argparse.ArgumentTypeError(
            f"invalid level {text!r} (choose 512, 768 or 1024)"
        )
    return int(value)


def _chunk_size_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid chunk size {text!r}") from None
    if not 1 <= value <= streaming.MAX_CHUNK_SIZE:
        raise argparse.ArgumentTypeError(
            f"chunk size must be between 1 and {streaming.MAX_CHUNK_SIZE} bytes"
        )
    return value


def _add_password_options(p: argparse.ArgumentParser) -> "argparse._MutuallyExclusiveGroup":
    g = p.add_mutually_exclusive_group()
    g.add_argument(
        "--password-file",
        metavar="FILE",
        help="read the password from the first line of FILE",
    )
    g.add_argument(
        "--password-env",
        metavar="NAME",
        help=f"read the password from the environment variable NAME "
        f"(default: {PASSWORD_ENV} when set, else ask on the terminal)",
    )
    return g


EXIT_STATUS = (
    ("0", "success (for inspect: a key file, or a complete stream)"),
    ("1", "failure: unreadable or invalid key, wrong password, damaged or "
          "truncated stream, bad armor, I/O error; inspect of an incomplete stream"),
    ("2", "usage error: unknown option, bad value, no password and no terminal, "
          "an unset --password-env variable, a --level the key contradicts, "
          "binary output to a terminal"),
    ("3", "the output is complete and in place, but could not be made durable "
          "(syncing its directory or closing it failed); a warning names it"),
    ("130", "interrupted (Ctrl-C); an output already in place when the signal "
            "came is named in the message"),
    ("128+N", "terminated by signal N (TERM, HUP), likewise; 141 when the reader of "
              "stdout goes away"),
)


HELP_WIDTH = 79


def _exit_status_epilog() -> str:
    lines = ["exit status:"]
    for code, text in EXIT_STATUS:
        lines += textwrap.wrap(text, HELP_WIDTH, initial_indent=f"  {code:<6} ",
                               subsequent_indent=" " * 9)
    return "\n".join(lines)


# One example per command, shown by its --help (and in the manual page).
EXAMPLES = {
    "keygen": "tarnel keygen -o alice          # alice.pub to share, alice.key to keep",
    "encrypt": "tarnel encrypt -r alice.pub -o report.pdf.tarnel report.pdf",
    "decrypt": "tarnel decrypt -i alice.key -o report.pdf report.pdf.tarnel",
    "pubkey": "tarnel pubkey -i alice.key --format base64",
    "inspect": "tarnel inspect report.pdf.tarnel",
}


def _command_epilog(name: str) -> str:
    lines = []
    if name in EXAMPLES:
        lines += ["example:", f"  {EXAMPLES[name]}", ""]
    lines.append("exit statuses: see tarnel --help")
    return "\n".join(lines)


class _VersionAction(argparse.Action):
    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: object) -> None:
        super().__init__(option_strings, dest, nargs=0, help=cast(str, kwargs.get("help")))

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: Optional[str] = None) -> None:
        from .._about import version_text

        sys.stdout.write(version_text())
        sys.stdout.flush()
        parser.exit(0)


QUIET_HELP = "no progress line on stderr"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Post-quantum file encryption with ML-KEM and AES-256-GCM.",
        epilog=_exit_status_epilog(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version", action=_VersionAction,
        help="print the version of tarnel and of the OpenSSL it runs on",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help=QUIET_HELP)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    level_help = "security level 512, 768 or 1024"
    formats_help = (
        "pem (a public key block), json (a JSON document), base64 (URL-safe "
        "Base64 text) or spki (X.509 SubjectPublicKeyInfo, PEM)"
    )

    def command(name: str, help: str, description: str) -> argparse.ArgumentParser:
        p = sub.add_parser(
            name, help=help, description=textwrap.fill(description, HELP_WIDTH),
            epilog=_command_epilog(name), formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        # Also after the command's name; left unset unless given there, so
        # that "tarnel -q COMMAND" still counts.
        p.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                       help=QUIET_HELP)
        return p

    p = command(
        "keygen", "generate a key pair",
        "Generate a key pair: the public key, and the secret key in a key file "
        "protected by a passphrase (stretched with scrypt, N = 2^17, r = 8, p = 1).",
    )
    p.add_argument("--level", type=_level_arg, help=f"{level_help} (default 768)")
    p.add_argument(
        "--type",
        choices=KEY_TYPES,
        help="key type: X-Wing (ML-KEM-768 + X25519) or ML-KEM at a level "
        "(default mlkem768, or the one --level names); X-Wing keys are for "
        "tarnel.hpke, not yet for encrypt",
    )
    p.add_argument(
        "-o",
        "--output",
        metavar="PREFIX",
        help="write PREFIX.pub and PREFIX.key (default: both to stdout)",
    )
    p.add_argument(
        "--public-format",
        choices=PUBLIC_FORMATS,
        default="pem",
        help=f"form of the public key: {formats_help} (default pem)",
    )
    p.add_argument("--force", action="store_true", help="replace existing files")
    g = _add_password_options(p)
    g.add_argument(
        "--generate-passphrase", action="store_true",
        help="generate a random passphrase (150 bits) and show it once on stderr",
    )
    g.add_argument(
        "--unprotected", action="store_true",
        help="write the secret key without a passphrase, as unencrypted PKCS#8 "
        "(mode 0600): decrypt then asks nothing, and anyone who can read the "
        "file can decrypt",
    )
    p.set_defaults(run=_cmd_keygen, unprotected=False)

    p = command(
        "encrypt", "encrypt to a public key",
        "Encrypt IN to the recipient's public key, as a binary stream or, with "
        "-a, as a text block.",
    )
    p.add_argument(
        "-r", "--recipient", required=True, action="append", metavar="RECIPIENT",
        help="the recipient's public key: a file (public key block, JSON, "
        "Base64 text, or X.509 SubjectPublicKeyInfo) or the key text itself; "
        "a stream has exactly one recipient",
    )
    p.add_argument(
        "-a", "--armor", action="store_true",
        help="write the stream as a text block (Base64 between BEGIN and END lines)",
    )
    p.add_argument("-o", "--output", metavar="OUT", help="output file (default stdout)")
    p.add_argument("--force", action="store_true", help="replace an existing output file")
    p.add_argument("--level", type=_level_arg, help=f"{level_help} (default: from the key)")
    p.add_argument(
        "--chunk-size", type=_chunk_size_arg, default=streaming.DEFAULT_CHUNK_SIZE,
        metavar="BYTES", help=f"plaintext bytes per frame (default {streaming.DEFAULT_CHUNK_SIZE})",
    )
    p.add_argument("input", nargs="?", metavar="IN", help="input file (default stdin)")
    p.set_defaults(run=_cmd_encrypt)

    p = command(
        "decrypt", "decrypt with a secret key file",
        "Decrypt a stream, binary or armored (recognised by itself).",
    )
    p.add_argument(
        "-i", "--identity", required=True, action="append", metavar="SECRET_KEY",
        help="the secret key file written by keygen, or an unencrypted PKCS#8 "
        "file; repeat it to try several keys in turn",
    )
    p.add_argument("-o", "--output", metavar="OUT", help="output file (default stdout)")
    p.add_argument("--force", action="store_true", help="replace an existing output file")
    p.add_argument("--level", type=_level_arg, help=f"{level_help} (default: from the key)")
    _add_password_options(p)
    p.add_argument("input", nargs="?", metavar="IN", help="input file (default stdin)")
    p.set_defaults(run=_cmd_decrypt)

    p = command(
        "pubkey", "print the public key of a secret key file",
        "Print the public key held in a secret key file (the key file asks "
        "for its passphrase).",
    )
    p.add_argument(
        "-i", "--identity", required=True, metavar="SECRET_KEY",
        help="the secret key file written by keygen, or an unencrypted PKCS#8 file",
    )
    p.add_argument(
        "--format", choices=PUBLIC_FORMATS, default="pem",
        help=f"form of the public key: {formats_help} (default pem)",
    )
    p.add_argument("-o", "--output", metavar="OUT", help="output file (default stdout)")
    p.add_argument("--force", action="store_true", help="replace an existing output file")
    p.add_argument("--level", type=_level_arg, help=f"{level_help} (default: from the key)")
    _add_password_options(p)
    p.set_defaults(run=_cmd_pubkey)

    p = command(
        "passwd", "change, add or remove the passphrase of a secret key file",
        "Rewrite a secret key file under a new passphrase (stretched with "
        "scrypt), or without one as unencrypted PKCS#8 (--unprotected), which "
        "is also the way to export the secret key for other tools. The file is "
        "replaced atomically (mode 0600): on any failure it stays as it was.",
    )
    p.add_argument(
        "-i", "--identity", required=True, metavar="SECRET_KEY",
        help="the secret key file written by keygen, or an unencrypted PKCS#8 file",
    )
    p.add_argument(
        "-o", "--output", metavar="OUT",
        help="write the result to OUT (- for stdout) and leave SECRET_KEY as it "
        "is (default: replace SECRET_KEY)",
    )
    p.add_argument("--force", action="store_true", help="replace an existing OUT")
    _add_password_options(p)
    g = p.add_mutually_exclusive_group()
    g.add_argument(
        "--new-password-file", metavar="FILE",
        help="read the new password from the first line of FILE "
        "(default: ask on the terminal, twice)",
    )
    g.add_argument(
        "--new-password-env", metavar="NAME",
        help="read the new password from the environment variable NAME",
    )
    g.add_argument(
        "--generate-passphrase", action="store_true",
        help="generate a random new passphrase (150 bits) and show it once on stderr",
    )
    g.add_argument(
        "--unprotected", action="store_true",
        help="remove the passphrase: write unencrypted PKCS#8 (PEM), which other "
        "tools read",
    )
    p.set_defaults(run=_cmd_passwd)

    p = command(
        "inspect", "describe a key file or an encrypted stream",
        "Describe a key file or an encrypted stream (binary or armored) "
        "without a key.",
    )
    p.add_argument("--level", type=_level_arg, help=f"{level_help} of a stream")
    p.add_argument("file", metavar="FILE", help="the file to describe (- for stdin)")
    p.set_defaults(run=_cmd_inspect)
    return parser


def _fail(message: str, status: int) -> int:
    try:
        sys.stderr.write(f"{PROG}: error: {message}\n")
        sys.stderr.flush()
    except OSError:
        pass
    return status


class _Terminated(BaseException):
    """A termination signal arrived: unwind so that outputs are discarded."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _on_signal(signum: int, frame: Optional[FrameType]) -> None:
    raise _Terminated(signum)


@contextmanager
def _termination_unwinds() -> Iterator[None]:
    """SIGTERM and SIGHUP unwind the command like SIGINT does (unless they
    are ignored, as under nohup), so no temporary file is left behind."""
    saved = {}
    for name in ("SIGTERM", "SIGHUP"):
        signum = getattr(signal, name, None)
        if signum is None:
            continue
        try:
            if signal.getsignal(signum) is signal.SIG_DFL:
                saved[signum] = signal.signal(signum, _on_signal)
        except ValueError:  # not the main thread
            pass
    try:
        yield
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)


def _quiet_stdout() -> None:
    """Silence the interpreter's final flush of a closed stdout."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, CliError):
        pass


class _ClosedStream:
    """Stands in for a standard stream whose descriptor was closed when the
    command began: it is not a terminal and flushing it does nothing, but
    reading or writing it is the error "standard input is closed"."""

    def __init__(self, what: str) -> None:
        self._what = what

    def isatty(self) -> bool:
        return False

    def flush(self) -> None:
        pass

    def __getattr__(self, name: str) -> NoReturn:
        raise CliError(f"{self._what} is closed")


@contextmanager
def _closed_stdio() -> Iterator[None]:
    """Give closed standard descriptors /dev/null, so that no file opened
    later takes their numbers; stand :class:`_ClosedStream` in for a closed
    stdin or stdout (until the block ends), and send messages meant for a
    closed stderr to /dev/null (for good: the last one comes after the block)."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            try:
                spare = os.open(os.devnull, os.O_RDWR)
                if spare != fd:
                    os.dup2(spare, fd)
                    os.close(spare)
            except OSError:
                pass
    saved = (sys.stdin, sys.stdout)
    if sys.stdin is None:
        sys.stdin = cast(IO[str], _ClosedStream("standard input"))
    if sys.stdout is None:
        sys.stdout = cast(IO[str], _ClosedStream("standard output"))
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")
    try:
        yield
    finally:
        sys.stdin, sys.stdout = saved


# Longer than any option: text after -r/--recipient that starts with "-" and
# is this long is key text (URL-safe Base64 may start with "-"), not an option.
_KEY_TEXT_MIN = 64


def _joined_key_text(argv: Sequence[str]) -> list[str]:
    """``argv`` with ``-r KEY`` written ``--recipient=KEY`` where KEY starts
    with "-", which the parser would otherwise take for an option."""
    out: list[str] = []
    args = list(argv)
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            out.extend(args[i:])
            break
        nxt = args[i + 1] if i + 1 < len(args) else ""
        if arg in ("-r", "--recipient") and nxt.startswith("-") and len(nxt) >= _KEY_TEXT_MIN:
            out.append(f"--recipient={nxt}")
            i += 2
            continue
        out.append(arg)
        i += 1
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; return the exit status."""
    _OUTPUTS.clear()
    _NOT_DURABLE.clear()
    try:
        with _termination_unwinds(), _closed_stdio():
            parser = build_parser()
            args = parser.parse_args(_joined_key_text(sys.argv[1:] if argv is None else argv))
            status: int = args.run(args)
            sys.stdout.flush()
            if status == 0 and _NOT_DURABLE:
                status = NOT_DURABLE_STATUS
            return status
    except CliError as e:
        return _fail(str(e), e.status)
    except BrokenPipeError:
        # The reader went away: end quietly, as Unix tools do.
        _quiet_stdout()
        return 128 + int(signal.SIGPIPE)
    except _Terminated as e:
        name = signal.Signals(e.signum).name
        return _fail(_stopped(f"terminated by {name}"), 128 + e.signum)
    except KeyboardInterrupt:
        return _fail(_stopped("interrupted"), 130)
    except streaming.StreamError as e:
        return _fail(_stream_error_message(e), 1)
    except TarnelError as e:
        return _fail(str(e), 1)
    except OutputNotDurableError as e:
        # In place, though not made durable: a warning, never "not written".
        names = [str(n) for n in (e.filename, e.filename2) if n]
        verb = "are" if len(names) > 1 else "is"
        _warn(f"{' and '.join(names) or 'the output'} {verb} complete and in place, "
              "but could not be made durable: "
              f"{e.strerror or e} (a crash may still lose it)")
        return NOT_DURABLE_STATUS
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        return _fail(f"{where}{e.strerror or e}", 1)
