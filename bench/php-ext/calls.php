<?php
// 100,000 calls of a hooked function that all pass; prints the seconds they took.
$calls = 100000;
$start = hrtime(true);
for ($i = 0; $i < $calls; $i++) {
    $result = str_rot13("harmless text");
    if ($result === false) {
        fwrite(STDERR, "call $i was refused\n");
        exit(1);
    }
}
printf("%.6f\n", (hrtime(true) - $start) / 1e9);
