/* Host link: gathers the firmware library's statics into one region that the simulator
   restores on every device reset, and places the heap region in the simulated RAM at its
   device address (the simulator maps RAM at 0x20000000). */
SECTIONS
{
  .torvane_fw_ram :
  {
    PROVIDE_HIDDEN(__torvane_fw_ram_start = .);
    *libfw_*.a:*(.data .data.* .bss .bss.* COMMON)
    PROVIDE_HIDDEN(__torvane_fw_ram_end = .);
  }
}
INSERT AFTER .bss;

__heap_start__ = 0x20068000;
__heap_size__ = 2128368;
__heap_end__ = __heap_start__ + __heap_size__;
