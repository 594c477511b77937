/* The least a process can cost: linked statically, it starts, maps nothing
 * but itself and exits. icaform_bench times it beside icaform. */
int main(void)
{
    return 0;
}
