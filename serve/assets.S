/* The viewer's script and its licence, built into the program so that the
   server needs nothing beside its files. */
	.section .rodata
	.balign 16
	.globl kroViewerScript
kroViewerScript:
	.incbin VIEWER_SCRIPT
	.globl kroViewerScriptEnd
kroViewerScriptEnd:
	.byte 0
	.balign 16
	.globl kroViewerLicence
kroViewerLicence:
	.incbin VIEWER_LICENCE
	.globl kroViewerLicenceEnd
kroViewerLicenceEnd:
	.byte 0
	.section .note.GNU-stack,"",@progbits
