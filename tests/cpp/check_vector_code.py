"""Keeps vector instructions inside the vector files (<topic>_avx2.cpp, <topic>_avx512.cpp).

1. No vector object defines a weak (W, V) or unique (u) symbol: the linker could keep that copy of an inline
   function for every caller, and generic code would then fault on a processor without the extension. (DW.ref.*
   entries are the exception-handling personality pointers, data shared by every object.) Nor a static
   initialiser, which would run vector code when the module loads.
2. In the linked module, every function that holds a VEX- or EVEX-encoded instruction is one a vector object defines.

Usage: check_vector_code.py <nm> <objdump> <module> <object>...
"""
import re
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main(nm, objdump, module, objects):
    vector_objects = [o for o in objects if re.search(r"_avx(2|512)\.cpp\.o$", o)]
    if not vector_objects:
        sys.exit("no vector objects found")
    allowed, problems = set(), []
    for obj in vector_objects:
        for line in run(nm, "--defined-only", obj).splitlines():
            parts = line.split()
            if len(parts) != 3:
                continue
            kind, name = parts[1], parts[2]
            if kind in "WVu" and not name.startswith("DW.ref."):
                problems.append(f"{obj}: shared symbol {kind} {name}")
            if name.startswith("_GLOBAL__sub_I_"):
                problems.append(f"{obj}: static initialiser")
            if kind in "tT":
                allowed.add(name)
    function = None
    vex_users = set()
    for line in run(objdump, "-d", "--no-show-raw-insn", module).splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            function = m.group(1)
            continue
        fields = line.split("\t")
        if function and len(fields) >= 2 and re.match(r"^v[a-z0-9]+\b", fields[1].strip()):
            vex_users.add(function)
    for f in sorted(vex_users - allowed):
        problems.append(f"{module}: {f} uses vector instructions outside the vector files")
    if problems:
        sys.exit("\n".join(problems))
    print(f"{len(vector_objects)} vector objects, {len(vex_users)} functions with vector instructions, all theirs")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(";") + sys.argv[5:])
