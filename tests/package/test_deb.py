"""Builds the Linux package with cpack, unpacks it into a scratch root with dpkg -x and checks
what it installs and what it declares."""
import argparse
import configparser
import glob
import os
import struct
import subprocess
import sys
import tempfile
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--identifier", required=True)
    ap.add_argument("--version", required=True)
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

        for size in (32, 128, 256):
            icon = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{args.identifier}.png")
            assert os.path.isfile(icon), f"icon {size} missing"
            assert png_info(icon) == (size, size, 8, 6), f"icon {size}: {png_info(icon)}"

        installed = sorted(os.path.relpath(os.path.join(dp, f), root)
                           for dp, _, files in os.walk(root) for f in files)
        assert installed == sorted([
            "usr/bin/velmori-tallymere",
            f"usr/share/applications/{args.identifier}.desktop",
            *(f"usr/share/icons/hicolor/{s}x{s}/apps/{args.identifier}.png" for s in (32, 128, 256)),
        ]), installed
    print("package ok")


if __name__ == "__main__":
    sys.exit(main())
