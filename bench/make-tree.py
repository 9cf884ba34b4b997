#!/usr/bin/env python3
# Writes the local file trees that bench/run copies into its images or
# analyses in place: FOLDERS folders D0000, D0001, ... of PER_FOLDER files
# each, with 8.3 upper-case names (F00000.DAT, ...) so that mtools writes no
# long-name entries. File sizes cycle through SIZES, file by file or, with
# --per-folder, folder by folder. Contents are a cheap pattern that differs
# from file to file.
#
#   bench/make-tree.py DIR FOLDERS PER_FOLDER SIZES [--per-folder] [--first N]
#
# --first N numbers the files from N on (several trees with distinct names).
import argparse
import os


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("folders", type=int)
    parser.add_argument("per_folder", type=int)
    parser.add_argument("sizes")
    parser.add_argument("--per-folder", dest="by_folder", action="store_true")
    parser.add_argument("--first", type=int, default=0)
    args = parser.parse_args()

    sizes = [int(size) for size in args.sizes.split(",")]
    block = bytes(range(256)) * (max(sizes) // 256 + 2)
    number = args.first
    for folder in range(args.folders):
        path = os.path.join(args.dir, "D%04d" % folder)
        os.makedirs(path, exist_ok=True)
        for i in range(args.per_folder):
            size = sizes[folder % len(sizes)] if args.by_folder else sizes[number % len(sizes)]
            start = number % 251
            with open(os.path.join(path, "F%05d.DAT" % (number % 100000)), "wb") as file:
                file.write(block[start:start + size])
            number += 1


if __name__ == "__main__":
    main()
