N10 G1 X1.5 Y-2 (move) ; rest
/G0 X0
N5 /G1
