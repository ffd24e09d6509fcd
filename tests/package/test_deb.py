"""Builds the Linux package with cpack, unpacks it into a scratch root with dpkg -x and checks
what it installs and what it declares; lintian and appstreamcli judge it as Debian would."""
import argparse
import configparser
import glob
import gzip
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib


def png_info(path):
    """(width, height, colour type) of a PNG, after checking its signature and chunk CRCs."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    pos, ihdr, idat = 8, None, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"{path}: bad CRC in {kind}"
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = ihdr[:4]
    raw = zlib.decompress(idat)
    assert len(raw) == height * (1 + width * 4), f"{path}: pixel data does not match {width}x{height} RGBA"
    # Some pixels are transparent and some opaque: a drawn icon, not an empty or solid square.
    alphas = {raw[y * (1 + width * 4) + 1 + x * 4 + 3] for y in range(height) for x in range(width)}
    assert 0 in alphas and 255 in alphas, f"{path}: no drawing in the icon"
    return width, height, depth, colour


def page_packages(source_dir):
    """The npm packages the page's run-time dependencies bring in, from the lock file."""
    with open(os.path.join(source_dir, "web/package-lock.json"), encoding="utf-8") as f:
        packages = json.load(f)["packages"]
    todo, seen = list(packages[""].get("dependencies", {})), set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        entry = packages.get(f"node_modules/{name}", {})
        todo += list(entry.get("dependencies", {}))
        optional = entry.get("peerDependenciesMeta", {})
        todo += [p for p in entry.get("peerDependencies", {}) if not optional.get(p, {}).get("optional")]
    return seen


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file as field dictionaries."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                assert key, f"continuation line without a field: {line!r}"
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                assert key and _ == ":", f"not a field: {line!r}"
                fields[key] = value.strip()
        out.append(fields)
    return out


def check_copyright(path, source_dir):
    with open(path, encoding="utf-8") as f:
        paragraphs = dep5_paragraphs(f.read())
    header, rest = paragraphs[0], paragraphs[1:]
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header
    files = [p for p in rest if "Files" in p]
    # Stand-alone licence paragraphs: the short name, then the text.
    licences = {p["License"].split("\n")[0].strip() for p in rest if "Files" not in p and "\n" in p["License"]}
    assert files[0]["Files"] == "*" and files[0]["License"] == "Expat", files[0]
    for p in files:
        assert p.get("Copyright"), f"no Copyright in {p['Files']}"
        name = p["License"].split("\n")[0].strip()
        assert name in licences or "\n" in p["License"], f"licence {name} of {p['Files']} has no text"
    # Every package the page can bundle is accounted for: a stanza of its own, or named in the
    # header as left out of the page.
    patterns = " ".join(p["Files"] for p in files)
    for name in sorted(page_packages(source_dir)):
        assert f"web/node_modules/{name}/" in patterns or name in header.get("Comment", ""), \
            f"{name} is not in the copyright file"


def gzip_header(path):
    """(flags, mtime) of a gzip file: Debian wants no name and no time stamp."""
    with open(path, "rb") as f:
        head = f.read(10)
    assert head[:2] == b"\x1f\x8b", f"{path}: not gzip"
    return head[3], struct.unpack("<I", head[4:8])[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--identifier", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="tallymere-deb-") as tmp:
        out = os.path.join(tmp, "out")
        subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(args.build_dir, "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        deb = debs[0]
        assert os.path.basename(deb) == f"velmori-tallymere_{args.version}_amd64.deb", deb

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True, text=True).stdout.strip()

        assert field("Package") == "velmori-tallymere"
        assert field("Version") == args.version
        assert field("Architecture") == "amd64"
        depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
        for need in ("xdg-utils", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libsdbus-c++1", "libsqlite3-0", "libcurl4",
                     "libssl3", "libbrotli1", "libfmt9", "libc6"):
            assert need in depends, f"{need} missing from Depends: {depends}"
        # Every declared dependency is a package Debian knows.
        r = subprocess.run(["apt-cache", "show", *depends], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        assert r.returncode == 0, f"unknown dependency among {depends}: {r.stderr}"

        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        exe = os.path.join(root, "usr/bin/velmori-tallymere")
        assert os.path.isfile(exe) and os.access(exe, os.X_OK), "the executable is missing"
        with open(exe, "rb") as f:
            assert f.read(4) == b"\x7fELF"

        desktop = os.path.join(root, "usr/share/applications", f"{args.identifier}.desktop")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(desktop, encoding="utf-8")
        d = entry["Desktop Entry"]
        assert d["Type"] == "Application"
        assert d["Name"] == "Velmori Counter Tallymere"
        assert d["Exec"] == "velmori-tallymere", "Exec must name the installed executable"
        assert d["Icon"] == args.identifier
        assert d["Terminal"] == "false"
        if subprocess.run(["which", "desktop-file-validate"], stdout=subprocess.DEVNULL).returncode == 0:
            subprocess.run(["desktop-file-validate", desktop], check=True)

        sizes = (32, 48, 64, 128, 256)
        for size in sizes:
            icon = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{args.identifier}.png")
            assert os.path.isfile(icon), f"icon {size} missing"
            assert png_info(icon) == (size, size, 8, 6), f"icon {size}: {png_info(icon)}"
        svg = ET.parse(os.path.join(root, f"usr/share/icons/hicolor/scalable/apps/{args.identifier}.svg")).getroot()
        assert svg.tag == "{http://www.w3.org/2000/svg}svg" and svg.get("viewBox") == "0 0 32 32", svg.attrib

        doc = os.path.join(root, "usr/share/doc/velmori-tallymere")
        check_copyright(os.path.join(doc, "copyright"), args.source_dir)
        for packed in (os.path.join(doc, "changelog.gz"), os.path.join(root, "usr/share/man/man1/velmori-tallymere.1.gz")):
            assert gzip_header(packed) == (0, 0), f"{packed}: gzip with a name or time stamp"
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
            changelog = f.read()
        assert changelog.startswith(f"velmori-tallymere ({args.version}) unstable; urgency="), \
            "the newest changelog entry is not this version"
        assert re.search(r"^ -- .+ <[^>]+>  \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$", changelog, re.M)
        with gzip.open(os.path.join(root, "usr/share/man/man1/velmori-tallymere.1.gz"), "rt", encoding="utf-8") as f:
            manual = f.read()
        for option in ("version", "help", "automation"):
            assert f"\\-\\-{option}" in manual, f"the manual page does not document --{option}"

        metainfo = os.path.join(root, f"usr/share/metainfo/{args.identifier}.metainfo.xml")
        component = ET.parse(metainfo).getroot()
        assert component.findtext("id") == args.identifier
        assert component.findtext("launchable") == f"{args.identifier}.desktop"
        assert component.find("releases/release").get("version") == args.version
        r = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", metainfo],
                           capture_output=True, text=True)
        assert r.returncode == 0, f"appstreamcli validate:\n{r.stdout}{r.stderr}"

        # lintian as Debian runs it, with the informational tags shown: no error or warning, and
        # none of the hardening tags.
        r = subprocess.run(["lintian", "--display-info", "--fail-on", "error,warning", deb],
                           capture_output=True, text=True)
        tags = r.stdout.splitlines()
        bad = [t for t in tags if t.startswith(("E:", "W:")) or "hardening-" in t]
        assert r.returncode == 0 and not bad, f"lintian:\n{r.stdout}{r.stderr}"

        installed = sorted(os.path.relpath(os.path.join(dp, f), root)
                           for dp, _, files in os.walk(root) for f in files)
        assert installed == sorted([
            "usr/bin/velmori-tallymere",
            f"usr/share/applications/{args.identifier}.desktop",
            f"usr/share/metainfo/{args.identifier}.metainfo.xml",
            "usr/share/man/man1/velmori-tallymere.1.gz",
            "usr/share/doc/velmori-tallymere/copyright",
            "usr/share/doc/velmori-tallymere/changelog.gz",
            *(f"usr/share/icons/hicolor/{s}x{s}/apps/{args.identifier}.png" for s in sizes),
            f"usr/share/icons/hicolor/scalable/apps/{args.identifier}.svg",
        ]), installed
        print("lintian:", *tags, sep="\n  ")
    print("package ok")


if __name__ == "__main__":
    sys.exit(main())
