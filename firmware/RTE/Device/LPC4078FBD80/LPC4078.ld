/* Memory layout of the LPC4078 image: 512 KB flash at 0, 64 KB SRAM at
 * 0x10000000. The 1 KB stack sits at the bottom of SRAM, below the static
 * data, so that an overflow runs into unmapped memory and faults instead of
 * overwriting the logs. There is no heap. */

ENTRY(Reset_Handler)

STACK_SIZE = 1024;
CRP_ADDRESS = 0x2FC;

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 512K
    SRAM  (rwx) : ORIGIN = 0x10000000, LENGTH = 64K
}

SECTIONS
{
    .vectors :
    {
        KEEP(*(.vectors))
    } > FLASH

    /* The boot ROM reads the code-read-protection word at 0x2FC. It is kept
     * erased (no protection) and nothing else may be placed there. */
    .crp CRP_ADDRESS :
    {
        LONG(0xFFFFFFFF)
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Static constructors would need a run-time pass the start-up does not
     * make; collect them only to assert below that there are none. */
    .init_array :
    {
        __init_array_start = .;
        KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
        __init_array_end = .;
    } > FLASH

    .stack (NOLOAD) :
    {
        __stack_bottom = .;
        . += STACK_SIZE;
        __stack_top = .;
    } > SRAM

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    /* Thread-local storage would need start-up support it does not have. */
    .tdata : { *(.tdata .tdata.*) } > SRAM
    .tbss : { *(.tbss .tbss.*) } > SRAM

    /* The experiment's configuration as text for the host tools (main.cpp):
     * not allocated, so it is neither flashed nor in the .bin and .hex. */
    .speedlab.config 0 (INFO) :
    {
        KEEP(*(.speedlab.config))
    }

    /DISCARD/ :
    {
        *(.ARM.attributes.discard)
    }
}

ASSERT(ADDR(.vectors) == 0, "the vector table must start at address 0")
ASSERT(SIZEOF(.vectors) == 57 * 4, "the vector table must hold 16 core and 41 device vectors")
ASSERT(ADDR(.crp) == CRP_ADDRESS && SIZEOF(.crp) == 4, "only the erased protection word may sit at 0x2FC")
ASSERT(ADDR(.text) >= CRP_ADDRESS + 4, "code must start after the protection word")
ASSERT(__stack_top - __stack_bottom == 1024, "the stack must be 1 KB")
ASSERT(__stack_bottom == ORIGIN(SRAM), "the stack must sit at the bottom of SRAM")
ASSERT(__init_array_end == __init_array_start, "static constructors are not supported by the start-up")
ASSERT(SIZEOF(.tdata) == 0 && SIZEOF(.tbss) == 0, "thread-local storage is not supported by the start-up")
