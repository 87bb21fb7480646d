--TEST--
The shipped example rules in PHP: each refuses its call and lets a similar call run
--INI--
vesk.install_dir={PWD}/install/examples
error_log={PWD}/examples.log
--FILE--
<?php
// 1001: a command that reads the password file; the same command on another file runs.
var_dump(system("cat /etc/passwd"));
var_dump(system("echo /etc/hosts"));
// 2001: decoded text run as a command (a command call right after a decode call). Calls
// of one class in a row fold into one history entry, so another kind of call comes
// between before the next command.
var_dump(system(base64_decode("ZWNobyBkZWNvZGVk")));
fclose(fopen("/dev/null", "r"));
var_dump(system("echo not-decoded"));
// 3001: PHP code written into a PHP file; the same data in a text file is written.
var_dump(file_put_contents(__DIR__ . "/examples.out.php", "<?php echo 1;"));
var_dump(file_put_contents(__DIR__ . "/examples.out.txt", "<?php text"));
echo file_get_contents(__DIR__ . "/examples.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/examples.log");
@unlink(__DIR__ . "/examples.out.txt");
@unlink(__DIR__ . "/examples.out.php");
?>
--EXPECTF--
Warning: system(): Call refused by rule 1001 (Command reads the password file) in %s on line %d
bool(false)
/etc/hosts
string(10) "/etc/hosts"

Warning: system(): Call refused by rule 2001 (Decoded text run as a command) in %s on line %d
bool(false)
not-decoded
string(11) "not-decoded"

Warning: file_put_contents(): Call refused by rule 3001 (PHP code written into a PHP file) in %s on line %d
bool(false)
int(10)
[%s] vesk: rule=1001 action=block description="Command reads the password file" function=system script=%sexamples.php line=3 param="cat /etc/passwd"
[%s] vesk: rule=2001 action=block description="Decoded text run as a command" function=system script=%sexamples.php line=8 param="echo decoded"
[%s] vesk: rule=3001 action=block description="PHP code written into a PHP file" function=file_put_contents script=%sexamples.php line=12 param=%sexamples.out.php
