"""The bytes of an input: where they come from, what wraps them, what they are.

Compression is told by the magic bytes, never by the name: gzip, bzip2, xz
and a zip archive of one file are opened here; a file in another wrapper is
refused with what it is. Text is decoded by its byte order mark, else as
UTF-8, else by the decoder under which it reads as words of one script
(GB18030, Shift_JIS, cp1251, cp1252), preferring the one under which the
header holds known column names.
"""

from __future__ import annotations

import bz2
import dataclasses
import gzip
import io
import lzma
import os
import re
import sys
import unicodedata
import zipfile
import zlib
from collections.abc import Callable, Iterable
from typing import Any

from tavrin_strength._common import UserError

# A decompressed input larger than this is refused: a few kilobytes of gzip
# can stand for gigabytes, and a price file of this size is no price file.
LARGEST_INPUT = 4 << 30


@dataclasses.dataclass
class Raw:
    """An input's bytes, unwrapped, and what they hold."""

    data: bytes
    name: str
    kind: str  # "parquet", "json" or "text"
    # What was unwrapped, for the notes: "gzip", "zip member prices.csv".
    unwrapped: str | None = None


def one_line(error: BaseException | str) -> str:
    text = " ".join(str(error).split())
    if isinstance(error, BaseException):
        return text or type(error).__name__
    return text


def load(source: Any, name: str | None = None) -> tuple[bytes, str, str | None]:
    """The bytes of a path ("-": standard input), a bytes-like object or a
    binary or text buffer; its name for the messages; its extension."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source), name or "the bytes given", None
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if path == "-":
            return sys.stdin.buffer.read(), name or "standard input", None
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except OSError as error:
            raise UserError(f"cannot read {name or path}: {error.strerror or one_line(error)}") from error
        return data, name or path, os.path.splitext(path)[1].lower()
    read = getattr(source, "read", None)
    if callable(read):
        data = read()
        shown = name or str(getattr(source, "name", "") or "the buffer given")
        if isinstance(data, str):
            return data.encode("utf-8"), shown, None
        if isinstance(data, (bytes, bytearray, memoryview)):
            return bytes(data), shown, None
        raise TypeError(f"the buffer's read() gave {type(data).__name__}, not bytes or str")
    raise TypeError(f"expected a path, a buffer or bytes, not {type(source).__name__}")


_WRAPPERS: tuple[tuple[bytes, str], ...] = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bzip2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"PK\x03\x04", "zip"),
    (b"PK\x05\x06", "zip"),
)
_REFUSED: tuple[tuple[bytes, str], ...] = (
    (b"\x28\xb5\x2f\xfd", "zstd-compressed: decompress it first (zstd -d)"),
    (b"7z\xbc\xaf\x27\x1c", "a 7-Zip archive: extract the file first"),
    (b"Rar!\x1a\x07", "a RAR archive: extract the file first"),
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "an Excel 97-2003 workbook (.xls): save it as CSV"),
    (b"SQLite format 3\x00", "an SQLite database, not a price table"),
)


def unwrap(data: bytes, name: str) -> tuple[bytes, str | None]:
    """The bytes inside a compressed file or a zip archive of one file."""
    for magic, wrapper in _WRAPPERS:
        if data.startswith(magic):
            break
    else:
        for magic, what in _REFUSED:
            if data.startswith(magic):
                raise UserError(f"{name} is {what}")
        return data, None
    if wrapper == "zip":
        return _zip_member(data, name)
    opener: Callable[[io.BytesIO], Any] = {
        "gzip": lambda buffer: gzip.GzipFile(fileobj=buffer),
        "bzip2": lambda buffer: bz2.BZ2File(buffer),
        "xz": lambda buffer: lzma.LZMAFile(buffer),
    }[wrapper]
    try:
        with opener(io.BytesIO(data)) as stream:
            inner = stream.read(LARGEST_INPUT + 1)
    except (OSError, EOFError, lzma.LZMAError, zlib.error) as error:
        raise UserError(f"cannot read {name} as {wrapper}: {one_line(error)}") from error
    if len(inner) > LARGEST_INPUT:
        raise UserError(f"{name} unpacks to more than {LARGEST_INPUT >> 30} GiB: not read")
    return inner, wrapper


def _zip_member(data: bytes, name: str) -> tuple[bytes, str]:
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        members = [info for info in archive.infolist() if not info.is_dir() and not _hidden(info.filename)]
    except zipfile.BadZipFile as error:
        raise UserError(f"cannot read {name} as a zip archive: {one_line(error)}") from error
    names = [info.filename for info in members]
    if "[Content_Types].xml" in names or any(n.startswith("xl/") for n in names):
        raise UserError(f"{name} is an Excel workbook: save the sheet as CSV")
    if len(members) != 1:
        shown = ", ".join(names[:4]) + (", ..." if len(names) > 4 else "")
        raise UserError(
            f"{name} is a zip archive of {len(members)} files ({shown or 'none'}): extract the one to read"
        )
    info = members[0]
    if info.file_size > LARGEST_INPUT:
        raise UserError(f"{name} unpacks to more than {LARGEST_INPUT >> 30} GiB: not read")
    try:
        return archive.read(info), f"zip member {info.filename}"
    except (zipfile.BadZipFile, OSError, RuntimeError, NotImplementedError, zlib.error) as error:
        raise UserError(f"cannot read {info.filename} in {name}: {one_line(error)}") from error


def _hidden(path: str) -> bool:
    # macOS archives carry a __MACOSX folder of resource forks.
    return path.startswith("__MACOSX/") or os.path.basename(path).startswith("._")


PARQUET_EXTENSIONS = (".parquet", ".pq")


def sniff(source: Any, name: str | None = None) -> Raw:
    data, shown, extension = load(source, name)
    inner, unwrapped = unwrap(data, shown)
    if inner[:4] == b"PAR1" or (unwrapped is None and extension in PARQUET_EXTENSIONS):
        return Raw(inner, shown, "parquet", unwrapped)
    return Raw(inner, shown, "text", unwrapped)


# --- text -------------------------------------------------------------------

_BOMS: tuple[tuple[bytes, str, str], ...] = (
    (b"\xef\xbb\xbf", "utf-8-sig", "UTF-8"),
    (b"\xff\xfe\x00\x00", "utf-32", "UTF-32"),
    (b"\x00\x00\xfe\xff", "utf-32", "UTF-32"),
    (b"\xff\xfe", "utf-16", "UTF-16"),
    (b"\xfe\xff", "utf-16", "UTF-16"),
)
# Tried in this order after UTF-8; each with the words it writes.
_LEGACY: tuple[tuple[str, str], ...] = (
    ("gb18030", "GB18030 (Chinese, GBK)"),
    ("shift_jis", "Shift_JIS (Japanese)"),
    ("cp1251", "cp1251 (Windows Cyrillic)"),
    ("cp1252", "cp1252 (Windows Western European)"),
)
_WORD = re.compile(r"[^\W\d_]+")
# How much of a file the choice of a decoder looks at.
SNIFF_BYTES = 1 << 16


def decode(
    data: bytes,
    name: str,
    encoding: str | None,
    note: Callable[[str], None],
    known: Iterable[str] = (),
    option: str = "--encoding",
) -> str:
    """The text of ``data``; ``known``: column names (casefolded) whose
    presence tells the right decoder; ``option``: how the caller names the
    choice of an encoding."""
    said = ""
    if encoding is not None:
        try:
            text = data.decode(encoding)
        except LookupError:
            raise UserError(f"unknown encoding {encoding!r} (e.g. utf-8, utf-16, cp1252, latin-1)") from None
        except UnicodeDecodeError as error:
            raise UserError(
                f"cannot read {name} as {encoding}: the bytes at {error.start} are not {encoding} ({error.reason})"
            ) from None
        text = text.removeprefix("\ufeff")
    else:
        for bom, codec, label in _BOMS:
            if data.startswith(bom):
                try:
                    text = data.decode(codec)
                except UnicodeDecodeError as error:
                    raise UserError(
                        f"cannot read {name} as {label} (it starts with {label}'s byte order mark): {error.reason}"
                    ) from None
                text = text.removeprefix("\ufeff")
                if label != "UTF-8":
                    said = f"{name} is {label} (it starts with a {label} byte order mark)"
                break
        else:
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                codec, label = _legacy(data, frozenset(known))
                text = data.decode(codec)
                said = f"{name} is not UTF-8: read as {label}; {option} chooses another"
    nul = text.find("\x00")
    if nul >= 0:
        line = text.count("\n", 0, nul) + 1
        hint = f"; UTF-16 without a byte order mark? use {option} utf-16-le" if text.count("\x00") * 3 > len(text) else ""
        raise UserError(f"{name} has a NUL byte on line {line}: a price or date cannot hold one{hint}")
    if said:
        note(said)
    return text


def _legacy(data: bytes, known: frozenset[str]) -> tuple[str, str]:
    """The legacy decoder that fits: the one under which the most fields of
    the first lines are known column names, else the one under which the
    most words are written in one script."""
    head = data[:SNIFF_BYTES]
    readings: list[tuple[str, str, str]] = []
    for codec, label in _LEGACY:
        try:
            data.decode(codec)
        except UnicodeDecodeError:
            continue
        # The sample may end inside a character.
        readings.append((codec, label, head.decode(codec, errors="ignore")))
    if not readings:
        return "latin-1", "latin-1"
    if known:
        hits = [(_known_fields(text, known), -order, codec, label) for order, (codec, label, text) in enumerate(readings)]
        best = max(hits)
        if best[0] > 0:
            return best[2], best[3]
    scores = [(_script_score(codec, text), -order, codec, label) for order, (codec, label, text) in enumerate(readings)]
    _, _, codec, label = max(scores)
    return codec, label


def _known_fields(text: str, known: frozenset[str]) -> int:
    count = 0
    for line in text.splitlines()[:40]:
        for field in re.split(r"[,;\t|]", line):
            if field.strip().strip('"').strip().casefold() in known and not field.isascii():
                count += 1
    return count


def _script_score(codec: str, text: str) -> float:
    """The share of the words with letters beyond ASCII that are written as
    the decoder's own languages write them."""
    words = [word for word in _WORD.findall(text) if not word.isascii()]
    if not words:
        return 0.0
    return sum(_plausible(codec, word) for word in words) / len(words)


def _plausible(codec: str, word: str) -> bool:
    wide = [ch for ch in word if not ch.isascii()]
    if codec == "gb18030":
        return len(wide) == len(word) and all(_in(ch, "gb2312") for ch in wide)
    if codec == "shift_jis":
        # Chinese read as Shift_JIS falls apart into half-width katakana.
        return len(wide) == len(word) and all(
            not 0xFF61 <= ord(ch) <= 0xFF9F and (_kana(ch) or _level_one_kanji(ch)) for ch in wide
        )
    if codec == "cp1251":
        return len(wide) == len(word) and all("CYRILLIC" in unicodedata.name(ch, "") for ch in wide)
    # cp1252: accented letters among plain ones (Eröffnung, Clôture).
    return all("LATIN" in unicodedata.name(ch, "") for ch in wide) and len(wide) < len(word)


def _in(ch: str, codec: str) -> bool:
    try:
        ch.encode(codec)
    except UnicodeEncodeError:
        return False
    return True


def _kana(ch: str) -> bool:
    return 0x3040 <= ord(ch) <= 0x30FF


def _level_one_kanji(ch: str) -> bool:
    try:
        encoded = ch.encode("shift_jis")
    except UnicodeEncodeError:
        return False
    return len(encoded) == 2 and 0x88 <= encoded[0] <= 0x9F
