#!/usr/bin/python3
"""Seeds for the fuzz target of the device registry's two files: pairs of KMDS records (the
registrations file, then the replacements file), each input a 16-bit little-endian length,
the first record and the second, written with the KMDS builder of config.py.

Run: /usr/bin/python3 tools/golden/device_registry_files.py   (writes
mesh-vpn/fuzz/corpus/device_registry_files/)
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from config import DEVICES, device_registry, uuid  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "mesh-vpn", "fuzz", "corpus", "device_registry_files")

# Device seed 10 is confirmed in DEVICES, seed 11 is not.
PAIRS = {
    "registrations_only": (device_registry(DEVICES), b""),
    "empty_replacements": (device_registry(DEVICES), device_registry([])),
    "pending_replacement": (device_registry(DEVICES), device_registry([(10, "Kitchen iPad", uuid(2), uuid(0xA2), False)])),
    "stale_replacement": (device_registry(DEVICES), device_registry([(10, "Kitchen iPad", uuid(1), uuid(0xA1), False)])),
    "replacement_of_unconfirmed": (device_registry(DEVICES), device_registry([(11, "Phone", uuid(3), uuid(0xA3), False)])),
    "replacements_only": (b"", device_registry([(10, "Kitchen iPad", uuid(2), uuid(0xA2), False)])),
}


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for name, (registrations, replacements) in PAIRS.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(struct.pack("<H", len(registrations)) + registrations + replacements)
    print("wrote", CORPUS, file=sys.stderr)


if __name__ == "__main__":
    main()
