/* Host link: gathers the firmware library's statics into one region that the simulator
   restores on every device reset. */
SECTIONS
{
  .torvane_fw_ram :
  {
    PROVIDE_HIDDEN(__torvane_fw_ram_start = .);
    *libtorvane_fw.a:*(.data .data.* .bss .bss.* COMMON)
    PROVIDE_HIDDEN(__torvane_fw_ram_end = .);
  }
}
INSERT AFTER .bss;
