# Renders a loadcheck --timeline CSV (time_s, store and lookup records per 100 ms) as records
# per second of each stream over the run. Set `input` and `output` with -e.
set terminal pngcairo size 1000,500 font ",10"
set output output
set datafile separator ","
set key top right
set xlabel "time since loadcheck started (s)"
set ylabel "records per second"
set format y "%.1s%c"
set grid
set title "Records received per stream (100 ms steps)"
plot input using 1:($2*10) every ::1 with lines lw 1.5 title "store (storeload)", \
     input using 1:($3*10) every ::1 with lines lw 1.5 title "lookup (fetchload)"
