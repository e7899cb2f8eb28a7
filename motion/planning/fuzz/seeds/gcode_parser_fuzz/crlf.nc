G0

G1 X
