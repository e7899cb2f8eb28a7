%
(outline)
G21
G90
G0 X0 Y0
G2 X10 Y0 R5
G3 X0 Y-10 I-10 J0
[x] (a(b)c)
G91 G1 X1
G28
%
