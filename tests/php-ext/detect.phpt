--TEST--
Verdicts that do not block write one line to the error log and let the call run
--INI--
vesk.install_dir={PWD}/install/basic
error_log={PWD}/detect.log
--FILE--
<?php
var_dump(system("echo vesk-watched"));
// Internal rules only log, even with a blocking action.
var_dump(system("echo vesk-internal"));
// A write-logger's call gives a log verdict when no rule matches.
var_dump(file_put_contents(__DIR__ . "/detect.out", "x"));
var_dump(system("echo vesk-harmless"));
echo file_get_contents(__DIR__ . "/detect.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/detect.log");
@unlink(__DIR__ . "/detect.out");
?>
--EXPECTF--
vesk-watched
string(12) "vesk-watched"
vesk-internal
string(13) "vesk-internal"
int(1)
vesk-harmless
string(13) "vesk-harmless"
[%s] vesk: rule 1002 (Common recognizer) detected in system() of %sdetect.php
[%s] vesk: rule 130001 (Internal recognizer) detected in system() of %sdetect.php
[%s] vesk: rule 0 (Log recognizer) detected in file_put_contents() of %sdetect.php
