; HELLO for the TRS-80 MC-10 (6803), the source of hello.bin, for crasm
; (Debian's crasm package), which writes Motorola S-records:
;
;   crasm -o hello.s19 examples/hello.asm >hello.lst
;   objcopy -I srec -O binary hello.s19 hello.bin
;
; objcopy turns them into the raw bytes that vorcask takes, from the
; first address on. hello.txt explains the program and its address.
        cpu 6803
        * = $4C00
start   ldx #$4000      ; top left of the screen
        ldd #$4845      ; "HE"
        std 0,x
        ldd #$4C4C      ; "LL"
        std 2,x
        ldaa #$4F       ; "O"
        staa 4,x
        rts             ; back to BASIC
