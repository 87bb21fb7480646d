<?php
// Writes a rules-whitelist file (version 4) for the module tests.
// usage: php make-whitelist.php OUTPUT SCRIPT IDS [SCRIPT IDS ...]
// SCRIPT is a script path ("" for all scripts), IDS a comma list of rule ids.
if ($argc < 4 || $argc % 2 !== 0) {
    fwrite(STDERR, "usage: php make-whitelist.php OUTPUT SCRIPT IDS [SCRIPT IDS ...]\n");
    exit(2);
}
$file = pack('V', 4);
for ($i = 2; $i < $argc; $i += 2) {
    $name = $argv[$i] . "\0";
    $ids = array_map('intval', explode(',', $argv[$i + 1]));
    $file .= pack('v', strlen($name)) . $name . pack('C', count($ids)) . pack('V*', ...$ids);
}
if (file_put_contents($argv[1], $file) !== strlen($file)) {
    fwrite(STDERR, "cannot write {$argv[1]}\n");
    exit(1);
}
