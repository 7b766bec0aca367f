#!/usr/bin/python3
"""Writes exif_icc.jpg: a 64x48 picture as a phone stores one, with an EXIF
block (orientation 6, a thumbnail in IFD1), an sRGB ICC profile and a
comment, saved by Pillow. Deterministic; run from this directory."""
import io

from PIL import Image, ImageCms

im = Image.new("RGB", (64, 48))
im.putdata([(x * 4, y * 5, (x * y) % 256) for y in range(48) for x in range(64)])
thumb = io.BytesIO()
im.resize((16, 12)).save(thumb, "JPEG", quality=75)
exif = Image.Exif()
exif[0x0112] = 6  # Orientation: rotate 90 degrees clockwise to view
exif[0x010F] = "kro test"  # Make
raw = exif.tobytes()
# Pillow writes IFD0 alone; append IFD1 pointing at the thumbnail.
tiff = bytearray(raw[6:])
big = tiff[:2] == b"MM"
order = ">" if big else "<"
import struct
ifd0 = struct.unpack(order + "I", tiff[4:8])[0]
count = struct.unpack(order + "H", tiff[ifd0:ifd0 + 2])[0]
next_at = ifd0 + 2 + 12 * count
ifd1 = len(tiff)
struct.pack_into(order + "I", tiff, next_at, ifd1)
data_at = ifd1 + 2 + 2 * 12 + 4
tiff += struct.pack(order + "H", 2)
tiff += struct.pack(order + "HHII", 0x0201, 4, 1, data_at)
tiff += struct.pack(order + "HHII", 0x0202, 4, 1, len(thumb.getvalue()))
tiff += struct.pack(order + "I", 0)
tiff += thumb.getvalue()
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
im.save("exif_icc.jpg", "JPEG", quality=90, exif=b"Exif\0\0" + bytes(tiff), icc_profile=icc,
        comment=b"made for kro's tests")
