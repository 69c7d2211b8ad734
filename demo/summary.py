"""Reads what scripts/demo.sh left in its output folder and prints the demo's summary.

  summary.py addresses OUT          the addresses the demo asks tonsel about
  summary.py summary OUT BUDGET SHOWN  the summary, a few lines per program; SHOWN is
                                      the output folder as the user named it
"""
import csv
import gzip
import json
import os
import re
import sys

# The firmware's own functions whose source lines the summary shows.
LINE_FUNCTIONS = ["main", "cli_execute", "link_step", "checksum"]


def open_table(path):
    """A CSV table written plain or, with -coc, gzip-compressed beside its name."""
    if os.path.exists(path):
        return open(path, newline="")
    return gzip.open(path + ".gz", "rt", newline="")


def rows(path):
    with open_table(path) as f:
        return list(csv.DictReader(f))


def count_rows(path):
    with open_table(path) as f:
        return sum(1 for _ in csv.reader(f)) - 1


def symbol_starts(out):
    starts = {}
    for row in rows(os.path.join(out, "slice", "demo.symmap.csv")):
        starts.setdefault(row["name"], int(row["start_address"]))
    return starts


def indirect_call_in(out, function):
    """Address of the first call through a register in FUNCTION, from the listing."""
    inside = False
    with open(os.path.join(out, "slice", "demo.asm")) as f:
        for line in f:
            if line.endswith(f"<{function}>:\n"):
                inside = True
            elif inside and re.match(r"^[0-9a-f]+ <", line):
                break
            elif inside:
                m = re.match(r"\s*([0-9a-f]+):\s+blx\s+r\d+", line)
                if m:
                    return int(m.group(1), 16)
    return None


def line_addresses(out):
    """(address, what it is) for the source-line section, in order."""
    starts = symbol_starts(out)
    picked = [(starts[name] & ~1, name) for name in LINE_FUNCTIONS if name in starts]
    call = indirect_call_in(out, "cli_execute")
    if call is not None:
        picked.append((call, "cli_execute: call through the command table"))
    return picked


def fmt_bytes(n):
    return f"{n:,} B"


def summary(out, budget, shown):
    p = lambda *parts: os.path.join(out, *parts)
    lines = []
    say = lines.append

    info = {r["attribute"]: r["value"] for r in rows(p("slice", "demo.elfinfo.csv"))}
    with open(p("slice", "demo.callgraph.dot")) as f:
        edges = sum(1 for line in f if "->" in line)
    say(f"Firmware {shown}/base/demo.elf ({info['architecture']}, entry {info['entry_address']})")
    # One ELF, several counts of its functions: each says what it counts. A function is
    # code at one start address; the symbol table names some twice (libgcc's __aeabi_dadd
    # is __adddf3), and the fault handlers are weak aliases of Default_Handler, which the
    # symbol map leaves out.
    symmap = rows(p("slice", "demo.symmap.csv"))
    say(f"  functions {len({r['start_address'] for r in symmap})} (one per start address), "
        f"variables {info['variable_count']}")
    say(f"  function symbols {info['function_count']} (aliases included), {len(symmap)} of them in the "
        f"symbol map (weak aliases left out)")
    say(f"  basic blocks {count_rows(p('slice', 'demo.blocks.csv'))}, call edges {edges}, "
        f"call-to-call segments {count_rows(p('slice', 'demo.segments.csv'))}")
    say("")

    mem = json.load(open(p("memory.json")))
    s = mem["summary"]
    say("Memory (brenna-cli wexley, regions from the linker map)")
    say(f"  ROM {fmt_bytes(s['rom_total'])}: code {s['code_size']:,}, read-only data "
        f"{s['rodata_size']:,}, initial values of .data {s['data_size']:,}")
    say(f"  RAM {fmt_bytes(s['ram_static_total'])}: .data {s['data_size']:,}, "
        f".bss and other zeroed sections {s['bss_size']:,}")
    for name, region in (mem.get("memory_regions") or {}).items():
        say(f"  region {name}: {region['used']:,} of {region['length']:,} B used "
            f"({region['usage_pct']}%)")
    for kind in ("rom", "ram"):
        top = ", ".join(f"{t['name']} {t['size']:,}" for t in mem["top_consumers"][kind])
        say(f"  largest in {kind.upper()}: {top}")
    say("")

    stack = json.load(open(p("stack.json")))
    say(f"Worst-case stack (brenna-cli hollenby, budget {budget} B, "
        f"threshold {next(iter(stack['stack_analysis'].values()))['threshold_pct']}%)")
    for entry, r in stack["stack_analysis"].items():
        why = ""
        if r.get("unbounded_by"):
            calls = sum(1 for u in r["unbounded_by"] if "indirect call" in u)
            frames = sum(1 for u in r["unbounded_by"] if "dynamic stack allocation" in u)
            loops = sum(1 for u in r["unbounded_by"] if "recursive call" in u)
            parts = [f"{calls} calls through pointers", f"{loops} recursions"]
            if frames:
                parts.insert(1, f"{frames} dynamic frames")
            why = f" ({', '.join(parts)} unbounded)" if r["verdict"] == "FAIL" else f" ({', '.join(parts)})"
        say(f"  {entry:<18} {r['worst_case_depth']:>5} B  {r['verdict']}{why}")
        if len(r["worst_case_path"]) > 1:
            path = " > ".join(r["worst_case_path"][:6])
            more = " > ..." if len(r["worst_case_path"]) > 6 else ""
            say(f"  {'':<18} via {path}{more}")
    say("")

    say("Source lines (tonsel)")
    what = {addr: name for addr, name in line_addresses(out)}
    with open(p("lines.txt")) as f:
        for line in f:
            # "ADDRESS: ADDRESS FILE:LINE:COLUMN"
            parts = line.split()
            if len(parts) >= 3:
                addr = int(parts[0].rstrip(":"), 16)
                say(f"  0x{addr:08x}  {parts[2]:<30} {what.get(addr, '')}")
    say("")

    say("Diff against the build with -DDEMO_CRC32 (corvalent -ce)")
    diffs = rows(p("diff", "demo.elf~demo.elf.diff.csv"))
    for d in diffs:
        say(f"  {d['status']:<9} {d['symbol']:<12} similarity {float(d['similarity_ratio']):.2f}  "
            f"{d['reason']}")
    if not diffs:
        say("  no function differs")
    delta = json.load(open(p("memory-delta.json")))
    rom = delta["summary_delta"]["rom_total"]
    sizes = ", ".join(f"{d['name']} {d['base_size']} -> {d['current_size']} B"
                      for d in delta["symbol_deltas"]["rom"])
    say(f"  ROM {rom['base']:,} -> {rom['current']:,} B ({rom['delta']:+,}); {sizes}")
    say("")
    say(f"Outputs in {shown}/")
    return "\n".join(lines)


def main(argv):
    if len(argv) == 3 and argv[1] == "addresses":
        print(" ".join(f"0x{a:x}" for a, _ in line_addresses(argv[2])))
    elif len(argv) == 5 and argv[1] == "summary":
        print(summary(argv[2], argv[3], argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
