000008000 <main>:
    8000:	push {r7, lr}
    8002:	bl 0x8100 <work>
    8006:	sub sp, #16
    8008:	ldr r3, [pc, #8]
    800a:	blx r3
    800c:	add sp, #16
    800e:	pop {r7, pc}
    8010:	.word 0x00008200
00008100 <work>:
    8100:	sub.w sp, sp, r4
    8104:	bl 0x8200 <leaf>
    8108:	bx lr
00008200 <leaf>:
    8200:	bx lr
