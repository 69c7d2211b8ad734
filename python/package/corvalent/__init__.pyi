# Types of the corvalent module: the main analysis of one ELF for Python callers.
import enum
import logging
from typing import Optional

class CorvalentError(enum.IntEnum):
    UNDEFINED_ERROR = 1
    INTERNAL_ERROR = 2
    BAD_INPUT_ERROR = 3
    UNSUPPORTED_FEATURE_ERROR = 4
    IO_ERROR_ON_OUTPUT_FILE = 5
    ELF_STRIPPED = 6
    MEM_LIMIT_EXCEEDED = 7

class CorvalentException(Exception):
    error_code: CorvalentError
    message: str
    def __init__(self, error_code: CorvalentError, message: str) -> None: ...

class InputNotFoundError(CorvalentException, FileNotFoundError):
    def __init__(self, filename: str) -> None: ...

def process(
    elf_file_path: str,
    elf_debug_file_path: str = '',
    comparing_elf_file_path: str = '',
    comparing_elf_debug_file_path: str = '',
    compare_out: str = '',
    compare_verbose: bool = False,
    output_file_path: str = '',
    blocks_file_path: str = '',
    out_sym_map_file: str = '',
    out_vars_file: str = '',
    out_plot_file: str = '',
    out_elfinfo_file: str = '',
    out_asm_file: str = '',
    dump_cfg: bool = False,
    cfg_dir: str = '',
    deps_info_file: str = '',
    use_angr: Optional[bool] = None,
    allow_stripped: bool = False,
    include_unknown: bool = False,
    filter_functions: bool = False,
    architecture: str = '',
    map_test_to_symbol: str = '',
    slice_to_cfg: str = '',
    compress_out_csv: bool = False,
    scope_functions: Optional[list[str]] = None,
    show_progress: bool = False,
    resolve_indirect_jumps: bool = True,
    indirect_jumps_timeout: int = -1,
    log: Optional[logging.Logger] = None,
    caller_demangles: bool = False,
) -> None: ...
