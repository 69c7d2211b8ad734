# Types of the jessamor module: block graphs with cycle weights, one per function.
import enum
from typing import Any, Optional, Union

class EdgeType(enum.Enum):
    INNER = 'inner'
    OUTER = 'outer'

class FeatureType(enum.IntEnum):
    WITH_CHIDLREN = ...
    WITHOUT_CHILDREN = ...
    BOTTLENECK = ...
    FLAME_GRAPH = ...

class BlockEdge:
    from_block_id: str
    to_block_id: str
    weight: float
    weight_std: float
    edge_type: EdgeType
    asm: str
    is_noreturn: bool
    def __init__(self, from_block_id: str, to_block_id: str, weight: Union[int, float], weight_std: Union[int, float],
                 edge_type: EdgeType, asm: str, is_noreturn: bool = False) -> None: ...

class StartNode:
    from_block_id: str
    def __init__(self, from_block_id: str) -> None: ...

class Symbol:
    symbol_name: str
    container: str
    symbol_short_name: str
    neo4j_id: int
    is_noreturn: bool
    source_locations: list[str]
    @property
    def final_source_location(self) -> Optional[str]: ...
    @property
    def connections(self) -> list[BlockEdge]: ...
    @property
    def start_node(self) -> Optional[StartNode]: ...
    def __init__(self, symbol_name: str, container: str, symbol_short_name: str, neo4j_id: Union[int, float],
                 source_locations: list[str], is_noreturn: bool = False) -> None: ...
    def add_connection(self, from_block_id: str, to_block_id: str, edge_type: EdgeType, weight: Union[int, float],
                       weight_std: Union[int, float], asm: str, is_noreturn: bool = False) -> None: ...
    def update_start_node(self, start_node: StartNode) -> None: ...
    def connections_to_networkx_format(self) -> list[tuple[str, str, dict[str, Any]]]: ...
    def to_json(self) -> str: ...

def function_blocks_to_cfg(blocks_path: str, functions: str, architecture: str) -> dict[str, Symbol]: ...
