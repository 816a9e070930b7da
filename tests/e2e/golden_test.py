"""A patch file pair written by the program, compared byte for byte with the
pair kept in store/testdata (which the store's own tests read back with the
ISAM layer). Any change to what the program writes shows up here.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 golden_test.py
    POLYKEEP_WRITE_GOLDEN=1 ...   writes the pair anew instead of comparing
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from polykeep_test import Folder, Session, stored_patches  # noqa: E402
from instrument import tone  # noqa: E402

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "store", "testdata")

# (tone seed, patch number, instrument as typed, description)
PATCHES = [(21, 0, "piano", "Bright grand"), (22, 9, "STRINGS", "Slow pad"),
           (23, 70, "Piano", "Electric"), (24, 127, "bass", "Round")]


class Golden(Folder):
    def save(self, s, seed, patch, instrument, description):
        s.dump_in(tone(seed), patch=patch)
        s.t.send("i")
        s.type(instrument + "\r")
        s.t.send("d")
        s.type(description + "\r")
        s.t.send("s")
        s.wait_message("Saved Patch")

    def test_pair_written_by_a_run(self):
        with Session(self.folder) as s:
            s.wait_panel()
            for seed, patch, instrument, description in PATCHES[:3]:
                self.save(s, seed, patch, instrument, description)
            s.dump_in(tone(22), patch=9)
            s.t.send("e")
            s.wait_message("Erased Patch")
            s.dump_in(tone(21), patch=0)
            s.t.send("d")
            s.t.send_key("end")
            s.type(", chorus\r")
            s.t.send("s")
            s.wait_message("Resaved Patch")
            self.save(s, *PATCHES[3])  # takes the erased patch's record number
            self.assertEqual(s.quit(), 0)
        self.assert_clean()
        rows = stored_patches(self.folder)
        self.assertEqual([(d, i) for _, d, i in rows],
                         [(d, i) for _, d, i in sorted(
                             [(bytes(tone(21)).hex(), "Bright grand, chorus", "Piano"),
                              (bytes(tone(23)).hex(), "Electric", "Piano"),
                              (bytes(tone(24)).hex(), "Round", "Bass")])])
        for name in ("DadoZado.idx", "DadoZado.dat"):
            made = open(os.path.join(self.folder, name), "rb").read()
            kept = os.path.join(GOLDEN, name)
            if os.environ.get("POLYKEEP_WRITE_GOLDEN"):
                os.makedirs(GOLDEN, exist_ok=True)
                with open(kept, "wb") as f:
                    f.write(made)
                continue
            with open(kept, "rb") as f:
                self.assertEqual(made, f.read(), name + " differs from the pair in store/testdata")


if __name__ == "__main__":
    unittest.main()
